#include "published_port.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace device_sim {

namespace {

std::string link_target(const std::string& path) {
    char target[4096];
    const ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
    return size < 0 ? std::string() : std::string(target, static_cast<std::size_t>(size));
}

// Whether any process this one may look into has `terminal` open, as
// /proc/PID/fd shows it.
bool held_open(const std::string& terminal) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return true; // not knowing, leave it alone
    }
    bool held = false;
    while (const dirent* process = readdir(processes)) {
        if (!std::isdigit(static_cast<unsigned char>(process->d_name[0]))) {
            continue;
        }
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* open_files = opendir(fds.c_str());
        if (open_files == nullptr) {
            continue; // gone meanwhile, or another user's
        }
        while (const dirent* fd = readdir(open_files)) {
            if (fd->d_name[0] != '.' && link_target(fds + "/" + fd->d_name) == terminal) {
                held = true;
                break;
            }
        }
        closedir(open_files);
        if (held) {
            break;
        }
    }
    closedir(processes);
    return held;
}

// Every running device holds its folder with a shared lock, so that one
// starting there knows for certain when no other runs in it. Held until the
// process ends.
int folder_lock = -1;

// Whether another device may be running in the folder of `path`; from now
// on this one holds the folder too.
bool other_devices_beside(const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    folder_lock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_lock < 0) {
        return true; // not knowing, look closer
    }
    const bool alone = flock(folder_lock, LOCK_EX | LOCK_NB) == 0;
    flock(folder_lock, LOCK_SH);
    return !alone;
}

// Whether `later` changed last after `earlier` was made: a terminal's
// change time is when it was handed out, a link's modification time when it
// was made.
bool made_after(const struct stat& later, const struct stat& earlier) {
    const timespec& made = later.st_ctim;
    const timespec& before = earlier.st_mtim;
    return made.tv_sec != before.tv_sec ? made.tv_sec > before.tv_sec
                                        : made.tv_nsec > before.tv_nsec;
}

} // namespace

std::optional<std::string> make_room_for_port(const std::string& path) {
    const std::string choose = ": remove it, or choose another --folder or --name";
    const bool others = other_devices_beside(path);
    struct stat found{};
    if (lstat(path.c_str(), &found) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return path + ": " + std::strerror(errno);
    }
    if (!S_ISLNK(found.st_mode)) {
        return path + " exists and is not a link" + choose;
    }
    const std::string terminal = link_target(path);
    if (terminal.rfind("/dev/pts/", 0) != 0) {
        return path + " is a link to " + terminal + ", not to a pseudo-terminal" + choose;
    }
    // With no device in the folder, the link was left by one that was
    // killed, whoever holds the terminal now: its number may have been given
    // out again at once, sooner than file times can tell. With others there,
    // a terminal made after the link is not the one it was made for.
    struct stat target{};
    if (others && stat(terminal.c_str(), &target) == 0 && !made_after(target, found) &&
        held_open(terminal)) {
        return path + " is the port of a running device (" + terminal +
               " is open): stop that device, or choose another --folder or --name";
    }
    if (unlink(path.c_str()) != 0) {
        return path + ": cannot remove the link a stopped device left: " + std::strerror(errno);
    }
    return std::nullopt;
}

} // namespace device_sim
