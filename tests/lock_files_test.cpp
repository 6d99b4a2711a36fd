// The lock-file rules, driven in a folder of each test's own: what a run
// finds at a lock's name, who it runs as and what the folder lets it do,
// against what it decides and what it leaves there.
#include "case_names.hpp"
#include "kernel32_posix/lock_files.hpp"
#include "kernel32_posix/port_locks.hpp"
#include "lock_fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kernel32_posix::LockPath;
using kernel32_posix::LockTaken;
using testing_support::dead_pid;
using testing_support::hdb;
using testing_support::PrintTo;

constexpr uid_t nobody = 65534;

void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Every entry under a folder, by path: its mode, owner, link count and
// content or link target.
using Snapshot = std::map<std::string, std::string>;

Snapshot* walked = nullptr;

int note_entry(const char* path, const struct stat* status, int, struct FTW*) {
    std::string entry = std::to_string(status->st_mode) + " " + std::to_string(status->st_uid) +
                        " " + std::to_string(status->st_nlink) + " ";
    if (S_ISLNK(status->st_mode)) {
        char target[4096] = {};
        const ssize_t length = readlink(path, target, sizeof target - 1);
        entry += "-> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    } else if (S_ISREG(status->st_mode)) {
        entry += read_file(path);
    }
    (*walked)[path] = entry;
    return 0;
}

Snapshot snapshot(const std::string& folder) {
    Snapshot entries;
    walked = &entries;
    nftw(folder.c_str(), note_entry, 8, FTW_PHYS);
    walked = nullptr;
    return entries;
}

// The folders of one case: the lock folder and one outside it, where
// planted symlinks point.
struct Scene {
    std::string root;
    std::string folder;  // the lock folder
    std::string lock;    // the lock's path in it
    std::string outside; // a folder beside it
    pid_t run = 0;       // the process that takes the lock
    pid_t live = 0;      // a live process of root's when the test runs as root
    pid_t dead = 0;
};

enum class As {
    self,
    another_user,     // nobody, where the test runs as root
    read_only_folder, // the lock folder mounted read-only
};

enum class Left {
    ours,     // the lock, holding the run's PID, mode 0644
    as_found, // the folders exactly as they were
};

struct LockCase {
    const char* name;
    void (*found)(const Scene&); // what is at the lock's name before the run
    LockTaken taken;
    Left left;
    As as = As::self;
    mode_t folder_mode = 01777; // as /run/lock on Debian
    mode_t umask = 022;
};

void nothing(const Scene&) {}

void put(const Scene& s, const std::string& bytes) {
    write_file(s.lock, bytes);
}

const LockCase lock_cases[] = {
    {"free", nothing, LockTaken::taken, Left::ours},
    {"live", [](const Scene& s) { put(s, hdb(s.live)); }, LockTaken::held, Left::as_found},
    {"stale", [](const Scene& s) { put(s, hdb(s.dead)); }, LockTaken::taken, Left::ours},
    // In a folder without the sticky bit, where the user could remove it.
    {"live_as_another_user", [](const Scene& s) { put(s, hdb(s.live)); }, LockTaken::held,
     Left::as_found, As::another_user, 0777},
    // Another user's, in the sticky lock folder.
    {"stale_the_user_may_not_remove", [](const Scene& s) { put(s, hdb(s.dead)); }, LockTaken::held,
     Left::as_found, As::another_user},
    {"stale_of_another_user_in_a_folder_without_the_sticky_bit",
     [](const Scene& s) { put(s, hdb(s.dead)); }, LockTaken::taken, Left::ours, As::another_user,
     0777},
    {"binary_pid",
     [](const Scene& s) { put(s, std::string(reinterpret_cast<const char*>(&s.dead), 4)); },
     LockTaken::held, Left::as_found},
    {"empty", [](const Scene& s) { put(s, ""); }, LockTaken::held, Left::as_found},
    {"oversized", [](const Scene& s) { put(s, std::string(40, ' ') + hdb(s.dead)); },
     LockTaken::held, Left::as_found},
    {"unreadable",
     [](const Scene& s) {
         put(s, hdb(s.dead));
         chmod(s.lock.c_str(), 0);
     },
     LockTaken::held, Left::as_found, As::another_user},
    // PID forms, each of a process that does not exist.
    {"pid_without_padding_or_newline", [](const Scene& s) { put(s, std::to_string(s.dead)); },
     LockTaken::taken, Left::ours},
    {"pid_with_newline_only", [](const Scene& s) { put(s, std::to_string(s.dead) + "\n"); },
     LockTaken::taken, Left::ours},
    {"pid_with_leading_zeros",
     [](const Scene& s) {
         char text[16];
         std::snprintf(text, sizeof text, "%010d\n", s.dead);
         put(s, text);
     },
     LockTaken::taken, Left::ours},
    {"eleven_digits",
     [](const Scene& s) {
         char text[16];
         std::snprintf(text, sizeof text, "%011d\n", s.dead);
         put(s, text);
     },
     LockTaken::held, Left::as_found},
    {"trailing_junk", [](const Scene& s) { put(s, hdb(s.dead) + "x"); }, LockTaken::held,
     Left::as_found},
    {"junk_before_the_newline", [](const Scene& s) { put(s, std::to_string(s.dead) + "x\n"); },
     LockTaken::held, Left::as_found},
    {"two_newlines", [](const Scene& s) { put(s, hdb(s.dead) + "\n"); }, LockTaken::held,
     Left::as_found},
    {"tab_before_the_pid", [](const Scene& s) { put(s, "\t" + std::to_string(s.dead) + "\n"); },
     LockTaken::held, Left::as_found},
    {"negative_pid", [](const Scene& s) { put(s, "-" + std::to_string(s.dead) + "\n"); },
     LockTaken::held, Left::as_found},
    // kill(0, 0) would ask about the process group instead.
    {"pid_zero", [](const Scene& s) { put(s, hdb(0)); }, LockTaken::held, Left::as_found},
    {"pid_beyond_any_process", [](const Scene& s) { put(s, "9999999999\n"); }, LockTaken::held,
     Left::as_found},
    // What is planted at the lock's name is neither followed nor written.
    {"symlink_to_a_stale_lock",
     [](const Scene& s) {
         write_file(s.outside + "/victim", hdb(s.dead));
         ASSERT_EQ(symlink((s.outside + "/victim").c_str(), s.lock.c_str()), 0);
     },
     LockTaken::held, Left::as_found},
    {"dangling_symlink",
     [](const Scene& s) { ASSERT_EQ(symlink((s.outside + "/absent").c_str(), s.lock.c_str()), 0); },
     LockTaken::held, Left::as_found},
    {"fifo", [](const Scene& s) { ASSERT_EQ(mkfifo(s.lock.c_str(), 0644), 0); }, LockTaken::held,
     Left::as_found},
    {"folder", [](const Scene& s) { ASSERT_EQ(mkdir(s.lock.c_str(), 0755), 0); }, LockTaken::held,
     Left::as_found},
    // The temporary file's name, taken by a killed run with the same PID or
    // by someone else.
    {"temporary_file_a_killed_run_left",
     [](const Scene& s) {
         LockPath path{};
         ASSERT_TRUE(kernel32_posix::temporary_lock_path(s.folder.c_str(), s.run, 0, path));
         write_file(path.text, hdb(s.run));
     },
     LockTaken::taken, Left::ours},
    {"symlink_at_the_temporary_name",
     [](const Scene& s) {
         write_file(s.outside + "/victim", "not to be written\n");
         LockPath path{};
         ASSERT_TRUE(kernel32_posix::temporary_lock_path(s.folder.c_str(), s.run, 0, path));
         ASSERT_EQ(symlink((s.outside + "/victim").c_str(), path.text), 0);
     },
     LockTaken::taken, Left::ours},
    // A folder that takes no lock: the port is opened without one, unless
    // a lock already there holds it.
    {"folder_missing", [](const Scene& s) { rmdir(s.folder.c_str()); }, LockTaken::without,
     Left::as_found},
    {"folder_read_only", nothing, LockTaken::without, Left::as_found, As::read_only_folder},
    {"folder_read_only_with_a_live_lock", [](const Scene& s) { put(s, hdb(s.live)); },
     LockTaken::held, Left::as_found, As::read_only_folder},
    {"folder_read_only_with_a_stale_lock", [](const Scene& s) { put(s, hdb(s.dead)); },
     LockTaken::held, Left::as_found, As::read_only_folder},
    {"folder_not_writable", nothing, LockTaken::without, Left::as_found, As::another_user, 0755},
    {"folder_not_writable_with_a_live_lock", [](const Scene& s) { put(s, hdb(s.live)); },
     LockTaken::held, Left::as_found, As::another_user, 0755},
    {"mode_under_umask_000", nothing, LockTaken::taken, Left::ours, As::self, 01777, 0},
    {"mode_under_umask_077", nothing, LockTaken::taken, Left::ours, As::self, 01777, 077},
};

// In the child, before it takes the lock: becomes who the case runs as.
// Exits 100 where that cannot be done here.
void become(As as, const std::string& folder) {
    if (as == As::another_user) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(100);
        }
    } else if (as == As::read_only_folder) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0) {
            _exit(100);
        }
    }
}

class LockFileTest : public ::testing::TestWithParam<LockCase> {
  protected:
    void SetUp() override {
        char root[] = "/tmp/lock-files.XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        scene_.root = root;
        ASSERT_EQ(chmod(root, 0755), 0);
        scene_.folder = scene_.root + "/lock";
        scene_.outside = scene_.root + "/outside";
        scene_.lock = scene_.folder + "/LCK..ttyS3";
        ASSERT_EQ(mkdir(scene_.folder.c_str(), 0755), 0);
        ASSERT_EQ(chmod(scene_.folder.c_str(), GetParam().folder_mode), 0);
        ASSERT_EQ(mkdir(scene_.outside.c_str(), 0755), 0);
        scene_.live = getpid();
        scene_.dead = dead_pid();
    }
    void TearDown() override {
        chmod(scene_.folder.c_str(), 0755);
        nftw(
            scene_.root.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }
    Scene scene_;
};

TEST_P(LockFileTest, TakeLock) {
    const LockCase& c = GetParam();
    if (c.as != As::self && geteuid() != 0) {
        GTEST_SKIP() << "acting as another user, or mounting a folder read-only, needs root";
    }
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        char ignored = 0;
        if (read(go[0], &ignored, 1) != 1) {
            _exit(101);
        }
        umask(c.umask);
        become(c.as, scene_.folder);
        // A lock that blocks the run (a FIFO opened for reading) ends it.
        alarm(5);
        LockPath path{};
        const LockTaken taken = kernel32_posix::take_lock(scene_.folder.c_str(), "ttyS3", path);
        _exit(path.text == scene_.lock ? static_cast<int>(taken) : 102);
    }
    close(go[0]);
    scene_.run = child;
    c.found(scene_);
    const Snapshot before = snapshot(scene_.root);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by " << strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "this machine does not let the test act as another user or mount a "
                        "folder read-only";
    }
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.taken));

    Snapshot after = snapshot(scene_.root);
    if (c.left == Left::ours) {
        struct stat lock {};
        ASSERT_EQ(lstat(scene_.lock.c_str(), &lock), 0);
        EXPECT_TRUE(S_ISREG(lock.st_mode));
        EXPECT_EQ(lock.st_mode & 07777, 0644u);
        EXPECT_EQ(lock.st_nlink, 1u) << "the temporary file is gone";
        EXPECT_EQ(read_file(scene_.lock), hdb(child));
        after.erase(scene_.lock);
        Snapshot expected = before;
        expected.erase(scene_.lock);
        // The lock folder's own times and link count may change; what is in
        // it, and outside it, may not.
        expected.erase(scene_.folder);
        after.erase(scene_.folder);
        EXPECT_EQ(after, expected);
    } else {
        EXPECT_EQ(after, before);
    }
}

INSTANTIATE_TEST_SUITE_P(Found, LockFileTest, ::testing::ValuesIn(lock_cases),
                         testing_support::case_name);

// A folder of one test's own, removed with everything in it.
class LockFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/lock-files.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        nftw(
            folder_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    bool exists(const std::string& name) const {
        struct stat status {};
        return lstat(path(name).c_str(), &status) == 0;
    }
    std::string folder_;
};

struct GiveBackCase {
    const char* name;
    void (*meanwhile)(const std::string& lock, const std::string& folder);
    bool removed; // or else left as it was
};

const GiveBackCase give_back_cases[] = {
    {"still_ours", [](const std::string&, const std::string&) {}, true},
    {"given_back_already",
     [](const std::string& lock, const std::string&) { ASSERT_EQ(unlink(lock.c_str()), 0); },
     false},
    // Another program found it stale (say after a PID namespace's end) and
    // put its own in its place: that one stays.
    {"replaced_by_another_process",
     [](const std::string& lock, const std::string& folder) {
         write_file(folder + "/new", hdb(getppid()));
         ASSERT_EQ(rename((folder + "/new").c_str(), lock.c_str()), 0);
     },
     false},
    {"replaced_by_a_symlink_to_our_pid",
     [](const std::string& lock, const std::string& folder) {
         write_file(folder + "/ours", hdb(getpid()));
         ASSERT_EQ(unlink(lock.c_str()), 0);
         ASSERT_EQ(symlink((folder + "/ours").c_str(), lock.c_str()), 0);
     },
     false},
};

class GiveBackTest : public LockFolderTest, public ::testing::WithParamInterface<GiveBackCase> {};

TEST_P(GiveBackTest, GivesBackOnlyItsOwnLock) {
    LockPath lock{};
    ASSERT_EQ(kernel32_posix::take_lock(folder_.c_str(), "ttyS3", lock), LockTaken::taken);
    GetParam().meanwhile(lock.text, folder_);
    const Snapshot before = snapshot(folder_);
    kernel32_posix::give_back_lock(lock.text);
    Snapshot expected = before;
    if (GetParam().removed) {
        expected.erase(lock.text);
    }
    Snapshot after = snapshot(folder_);
    expected.erase(folder_);
    after.erase(folder_);
    EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, GiveBackTest, ::testing::ValuesIn(give_back_cases),
                         testing_support::case_name);

// The lock files in a folder, by name, separated by spaces.
std::string locks_in(const std::string& folder) {
    std::string names;
    for (const auto& [path, entry] : snapshot(folder)) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name.rfind("LCK..", 0) == 0) {
            names += (names.empty() ? "" : " ") + name;
        }
    }
    return names;
}

// A port is locked under the name opened and the name it resolves to.
struct PortCase {
    const char* name;
    const char* target; // what ttyS3 links to, in the folder
    const char* held;   // a lock found held by a live process, or ""
    bool opened;
    const char* while_open; // the locks then
};

const PortCase port_cases[] = {
    {"link_to_another_name", "dev/ttyUSB0", "", true, "LCK..ttyS3 LCK..ttyUSB0"},
    {"link_to_the_same_name", "dev/ttyS3", "", true, "LCK..ttyS3"},
    {"resolved_name_held", "dev/ttyUSB0", "LCK..ttyUSB0", false, "LCK..ttyUSB0"},
    {"name_opened_held", "dev/ttyUSB0", "LCK..ttyS3", false, "LCK..ttyS3"},
};

class PortLockTest : public LockFolderTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortLockTest, LocksBothNames) {
    const PortCase& c = GetParam();
    ASSERT_EQ(mkdir(path("dev").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("lock").c_str(), 0755), 0);
    write_file(path(c.target), "");
    ASSERT_EQ(symlink(path(c.target).c_str(), path("ttyS3").c_str()), 0);
    const std::string held = *c.held != '\0' ? path("lock/") + c.held : "";
    if (!held.empty()) {
        write_file(held, hdb(getpid()));
    }
    kernel32_posix::PortLocks locks{};
    EXPECT_EQ(kernel32_posix::lock_port(path("ttyS3").c_str(), path("lock").c_str(), locks),
              c.opened);
    EXPECT_EQ(locks_in(path("lock")), c.while_open);
    for (int i = 0; i < locks.count; ++i) {
        EXPECT_EQ(read_file(locks.paths[i].text), hdb(getpid()));
    }
    kernel32_posix::unlock_port(locks);
    EXPECT_EQ(locks_in(path("lock")), c.held) << "after the port is given back";
}

INSTANTIATE_TEST_SUITE_P(Names, PortLockTest, ::testing::ValuesIn(port_cases),
                         testing_support::case_name);

} // namespace
