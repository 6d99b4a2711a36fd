#include "lock_fixtures.hpp"
#include "processes.hpp"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

std::string hdb(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

pid_t dead_pid() {
    Child child([] { return 0; });
    const pid_t pid = child.pid();
    child.wait();
    return pid;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return !file.fail();
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string lock_files(const std::string& folder) {
    std::string names;
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) {
        return "(no folder " + folder + ")";
    }
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.rfind("LCK..", 0) == 0 || name.rfind("LTMP.", 0) == 0) {
            names += (names.empty() ? "" : " ") + name;
        }
    }
    closedir(entries);
    return names;
}

LiveProcess::LiveProcess()
    : child_([] {
          for (;;) {
              pause();
          }
          return 0;
      }) {}

} // namespace testing_support
