// The lock-file rules, driven in a folder of each test's own: what a run
// finds at a lock's name, who it runs as and what the folder lets it do,
// against what it decides and what it leaves there.
#include "case_names.hpp"
#include "kernel32_posix/lock_files.hpp"
#include "kernel32_posix/port_locks.hpp"
#include "lock_call_seam.hpp"
#include "lock_fixtures.hpp"
#include "processes.hpp"

#include <cstdint>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kernel32_posix::LockPath;
using kernel32_posix::LockTaken;
using testing_support::dead_pid;
using testing_support::hdb;
using testing_support::LiveProcess;
using testing_support::LockCall;
using testing_support::LockCallAnswer;
using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL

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

enum class As : std::uint8_t {
    self,
    another_user,     // nobody, where the test runs as root
    read_only_folder, // the lock folder mounted read-only
    full_folder,      // a file system over the lock folder with no inode left
    no_free_block,    // one with inodes left but no free block
    without_proc,     // an empty folder over /proc, as in a bare chroot
};

enum class Left : std::uint8_t {
    ours,     // the lock, holding the run's PID, mode 0644
    as_found, // the folders exactly as they were
};

// Its fields in the order a row reads best; a table of a few dozen rows.
struct LockCase { // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    void (*found)(const Scene&); // what is at the lock's name before the run
    LockTaken taken;
    Left left;
    As as = As::self;
    mode_t folder_mode = 01777; // as /run/lock on Debian
    mode_t umask = 022;
    bool unnamed_files = true;     // false: a file system without O_TMPFILE
    const char* removed = nullptr; // a file in the lock folder the run removes
    LockCallAnswer seam = {};      // how a call of the run answers (lock_call_seam.hpp)
};

void nothing(const Scene&) {}

// A leftover file that another run holds under its flock() while the case
// runs: a stale lock it moved aside, about to remove it.
int flocked_leftover = -1;

// The first name the run makes a named file at, when the seam gives it.
std::string planted_name(const Scene& s) {
    char random[3];
    std::snprintf(random, sizeof random, "%02x", testing_support::planted_random_byte);
    std::string name = s.folder + "/LTMP.";
    for (int i = 0; i < 8; ++i) {
        name += random;
    }
    return name;
}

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
    // The names an earlier version made its lock from, planted for the
    // run's PID by another user: in the way of nothing.
    {"predictable_temporary_names_planted",
     [](const Scene& s) {
         write_file(s.outside + "/victim", "not to be written\n");
         for (int attempt = 0; attempt < 16; ++attempt) {
             const std::string name =
                 s.folder + "/LTMP." + std::to_string(s.run) + "." + std::to_string(attempt);
             if (attempt == 0) {
                 ASSERT_EQ(symlink((s.outside + "/victim").c_str(), name.c_str()), 0);
             } else {
                 write_file(name, hdb(s.run));
             }
         }
     },
     LockTaken::taken, Left::ours},
    // At its start no lock is this process's own: one with its PID is a
    // leftover of an earlier process that had the same PID.
    {"own_pid_left_by_an_earlier_process", [](const Scene& s) { put(s, hdb(s.run)); },
     LockTaken::taken, Left::ours},
    // The longest lock read is 32 bytes; one byte more is junk.
    {"stale_at_the_read_bound", [](const Scene& s) { put(s, std::string(21, ' ') + hdb(s.dead)); },
     LockTaken::taken, Left::ours},
    {"stale_one_byte_past_the_read_bound",
     [](const Scene& s) { put(s, std::string(22, ' ') + hdb(s.dead)); }, LockTaken::held,
     Left::as_found},
    // Where the file system has no unnamed files: a name no one can plant
    // ahead, and what killed runs left behind removed when their process is
    // gone.
    {"free_without_unnamed_files", nothing, LockTaken::taken, Left::ours, As::self, 01777, 022,
     false},
    {"stale_without_unnamed_files", [](const Scene& s) { put(s, hdb(s.dead)); }, LockTaken::taken,
     Left::ours, As::self, 01777, 022, false},
    // A stale lock another run has moved aside, to remove it under its
    // flock(): the sweep leaves it to that run.
    {"leftover_another_run_is_removing_without_unnamed_files",
     [](const Scene& s) {
         write_file(s.folder + "/LTMP.0123456789abcdef", hdb(s.dead));
         flocked_leftover =
             open((s.folder + "/LTMP.0123456789abcdef").c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(flock(flocked_leftover, LOCK_EX | LOCK_NB), 0);
     },
     LockTaken::taken, Left::ours, As::self, 01777, 022, false},
    // Another user has planted a symlink at the very name the run makes its
    // file at first: it is neither followed nor removed, and the run makes
    // its lock at another name.
    {.name = "name_planted_ahead_of_the_run_without_unnamed_files",
     .found =
         [](const Scene& s) {
             write_file(s.outside + "/victim", "not to be written\n");
             ASSERT_EQ(symlink((s.outside + "/victim").c_str(), planted_name(s).c_str()), 0);
         },
     .taken = LockTaken::taken,
     .left = Left::ours,
     .unnamed_files = false,
     .seam = {LockCall::first_name, 0}},
    // A kernel without O_TMPFILE opens the folder itself, for writing, and
    // refuses; some file systems answer EINVAL: a named file then.
    {.name = "free_where_unnamed_files_open_the_folder",
     .found = nothing,
     .taken = LockTaken::taken,
     .left = Left::ours,
     .seam = {LockCall::unnamed_open, EISDIR}},
    {.name = "stale_where_unnamed_files_are_invalid",
     .found = [](const Scene& s) { put(s, hdb(s.dead)); },
     .taken = LockTaken::taken,
     .left = Left::ours,
     .seam = {LockCall::unnamed_open, EINVAL}},
    // A file system without RENAME_NOREPLACE (glibc answers EINVAL for the
    // kernel's ENOSYS too): the stale lock is taken over all the same.
    {.name = "stale_where_rename_cannot_refuse_to_replace",
     .found = [](const Scene& s) { put(s, hdb(s.dead)); },
     .taken = LockTaken::taken,
     .left = Left::ours,
     .seam = {LockCall::renameat2, EINVAL}},
    {"leftover_of_a_dead_run_without_unnamed_files",
     [](const Scene& s) {
         write_file(s.folder + "/LTMP.0123456789abcdef", hdb(s.dead));
         write_file(s.folder + "/LTMP.fedcba9876543210", hdb(s.live));
     },
     LockTaken::taken, Left::ours, As::self, 01777, 022, false, "LTMP.0123456789abcdef"},
    // Without /proc an unnamed file cannot be linked: a named one is.
    {"free_without_proc", nothing, LockTaken::taken, Left::ours, As::without_proc},
    // A folder the run may write where its lock cannot be made refuses the
    // port rather than run without a lock.
    {"folder_full", nothing, LockTaken::held, Left::as_found, As::full_folder},
    // Where the PID cannot be written, no empty lock is linked: one would
    // hold the port for good, as no run gives back a lock without its PID.
    {"folder_without_a_free_block", nothing, LockTaken::held, Left::as_found, As::no_free_block},
    {"folder_without_a_free_block_without_unnamed_files", nothing, LockTaken::held, Left::as_found,
     As::no_free_block, 01777, 022, false},
    // A folder that takes no lock: the port is opened without one, unless
    // a lock already there holds it.
    {"folder_missing", [](const Scene& s) { rmdir(s.folder.c_str()); }, LockTaken::without,
     Left::as_found},
    {"folder_read_only", nothing, LockTaken::without, Left::as_found, As::read_only_folder},
    // The same where the named file is made instead.
    {"folder_missing_without_unnamed_files", [](const Scene& s) { rmdir(s.folder.c_str()); },
     LockTaken::without, Left::as_found, As::self, 01777, 022, false},
    {"folder_read_only_without_unnamed_files", nothing, LockTaken::without, Left::as_found,
     As::read_only_folder, 01777, 022, false},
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

// Why each refused case is refused: the last call of the lock code the seam
// saw (lock_call_seam.hpp), and its answer. A lock the run opened and then
// let be ("open LCK..: ok") holds no PID of a process that is gone; one it
// could not open holds the port unread.
const std::map<std::string, std::string> refusal_causes = {
    {"live", "kill: ok"},
    {"live_as_another_user", "kill: EPERM"},
    {"stale_the_user_may_not_remove", "renameat2: EPERM"},
    {"binary_pid", "open LCK..: ok"},
    {"empty", "open LCK..: ok"},
    {"oversized", "open LCK..: ok"},
    {"unreadable", "open LCK..: EACCES"},
    {"eleven_digits", "open LCK..: ok"},
    {"trailing_junk", "open LCK..: ok"},
    {"junk_before_the_newline", "open LCK..: ok"},
    {"two_newlines", "open LCK..: ok"},
    {"tab_before_the_pid", "open LCK..: ok"},
    {"negative_pid", "open LCK..: ok"},
    {"pid_zero", "open LCK..: ok"},
    {"pid_beyond_any_process", "open LCK..: ok"},
    {"symlink_to_a_stale_lock", "open LCK..: ELOOP"},
    {"dangling_symlink", "open LCK..: ELOOP"},
    {"fifo", "open LCK..: ok"},
    {"folder", "open LCK..: ok"},
    {"stale_one_byte_past_the_read_bound", "open LCK..: ok"},
    {"folder_full", "unnamed open: ENOSPC"},
    {"folder_without_a_free_block", "write: ENOSPC"},
    {"folder_without_a_free_block_without_unnamed_files", "write: ENOSPC"},
    // The folder takes no lock, and a lock is there.
    {"folder_read_only_with_a_live_lock", "unnamed open: EROFS"},
    {"folder_read_only_with_a_stale_lock", "unnamed open: EROFS"},
    {"folder_not_writable_with_a_live_lock", "unnamed open: EACCES"},
};

// What a child could not set up here: the status it exits with, and the
// test's reason to skip.
struct Gap {
    int status;
    const char* reason;
};

constexpr Gap gaps[] = {
    {110, "acting as another user (setuid to nobody) is refused here"},
    {111, "a private mount namespace needs root and / a mount point (not so in a plain chroot)"},
    {112, "mounting a tmpfs, or a folder read-only, is refused here"},
    {113, "a system call filter (seccomp) is not tried under an emulator"},
    {114, "a system call filter (seccomp) is refused here"},
};

// The reason for `status`, or none where a child exited so for another cause.
const char* gap_reason(int status) {
    for (const Gap& gap : gaps) {
        if (gap.status == status) {
            return gap.reason;
        }
    }
    return nullptr;
}

// In the child: its opens of unnamed files fail as on a file system
// without them. Exits with a gap's status where that cannot be done here.
void without_unnamed_files() {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flags' low word comes first");
    constexpr unsigned flags_of_openat = offsetof(seccomp_data, args) + 2 * sizeof(__u64);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_of_openat),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, __O_TMPFILE),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __O_TMPFILE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
    };
    const sock_fprog filter = {sizeof program / sizeof program[0], program};
    if (TESTS_UNDER_EMULATOR) {
        _exit(113);
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        _exit(114);
    }
    const int fd = open("/tmp", O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0 || errno != EOPNOTSUPP) {
        _exit(114);
    }
}

// In the child, before it takes the lock: becomes who the case runs as.
// Exits with a gap's status where that cannot be done here.
// A mount namespace of the child's own, so that what it mounts leaves the
// machine alone.
bool private_mounts() {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(111);
    }
    return true;
}

bool tmpfs_over(const std::string& folder, const char* options) {
    return mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0;
}

// Fills the file system of `folder` with one file, to its last block.
bool fill_up(const std::string& folder) {
    const int filler = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string page(4096, 'x');
    while (filler >= 0 && write(filler, page.data(), page.size()) > 0) {
    }
    const bool full = filler >= 0 && errno == ENOSPC;
    close(filler);
    return full;
}

void become(As as, const std::string& folder) {
    bool done = true;
    switch (as) {
    case As::self: break;
    case As::another_user:
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(110);
        }
        break;
    case As::read_only_folder:
        done =
            private_mounts() &&
            mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        break;
    case As::full_folder:
        done = private_mounts() && tmpfs_over(folder, "mode=1777,nr_inodes=1");
        break;
    case As::no_free_block:
        // One page, taken by a file: inodes are left, blocks are not.
        done = private_mounts() && tmpfs_over(folder, "mode=1777,size=4k") && fill_up(folder);
        break;
    case As::without_proc: done = private_mounts() && tmpfs_over("/proc", "mode=0755"); break;
    }
    if (!done) {
        _exit(112);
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
        if (flocked_leftover >= 0) {
            close(flocked_leftover);
            flocked_leftover = -1;
        }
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
    int told[2]; // the lock code's last call, from the child
    ASSERT_EQ(pipe(told), 0);
    testing_support::Child child([&]() -> int {
        close(go[1]);
        close(told[0]);
        char ignored = 0;
        if (read(go[0], &ignored, 1) != 1) {
            _exit(101);
        }
        umask(c.umask);
        become(c.as, scene_.folder);
        if (!c.unnamed_files) {
            without_unnamed_files();
        }
        // A lock that blocks the run (a FIFO opened for reading) ends it.
        alarm(5);
        testing_support::answer_lock_call(c.seam);
        LockPath path{};
        const LockTaken taken = kernel32_posix::take_lock(scene_.folder.c_str(), "ttyS3", path);
        if (c.seam.call != LockCall::none && testing_support::lock_calls_answered() == 0) {
            _exit(103);
        }
        const char* last = testing_support::last_lock_call();
        if (write(told[1], last, std::strlen(last)) < 0) {
            _exit(104);
        }
        _exit(path.text == scene_.lock ? static_cast<int>(taken) : 102);
    });
    close(go[0]);
    close(told[1]);
    scene_.run = child.pid();
    c.found(scene_);
    const Snapshot before = snapshot(scene_.root);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    // Its alarm ends a run that blocks.
    const int status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by " << strsignal(WTERMSIG(status));
    if (const char* gap = gap_reason(WEXITSTATUS(status))) {
        GTEST_SKIP() << gap;
    }
    ASSERT_NE(WEXITSTATUS(status), 103) << "the seam never saw the call it answers";
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.taken));
    char last[64] = {};
    const ssize_t got = read(told[0], last, sizeof last - 1);
    close(told[0]);
    if (c.taken == LockTaken::held) {
        const auto cause = refusal_causes.find(c.name);
        ASSERT_NE(cause, refusal_causes.end()) << "a refused case names its cause";
        EXPECT_EQ(std::string(last, got > 0 ? static_cast<std::size_t>(got) : 0), cause->second)
            << "refused for another cause";
    }

    Snapshot after = snapshot(scene_.root);
    if (c.left == Left::ours) {
        struct stat lock{};
        ASSERT_EQ(lstat(scene_.lock.c_str(), &lock), 0);
        EXPECT_TRUE(S_ISREG(lock.st_mode));
        EXPECT_EQ(lock.st_mode & 07777, 0644u);
        EXPECT_EQ(lock.st_nlink, 1u) << "the temporary file is gone";
        EXPECT_EQ(read_file(scene_.lock), hdb(scene_.run));
        after.erase(scene_.lock);
        Snapshot expected = before;
        expected.erase(scene_.lock);
        if (c.removed != nullptr) {
            EXPECT_EQ(expected.erase(scene_.folder + "/" + c.removed), 1u);
        }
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

// take_lock() in a child process of its own, which the lock seam stops at
// the step named, so that the test acts there as another program would.
class LockRun {
  public:
    LockRun(const std::string& folder, const char* stop_at, As as = As::self,
            bool unnamed_files = true)
        : child_([=]() -> int {
              if (stop_at != nullptr) {
                  setenv("KERNEL32_POSIX_STOP_AT", stop_at, 1);
              }
              become(as, folder);
              if (!unnamed_files) {
                  without_unnamed_files();
              }
              alarm(10);
              LockPath path{};
              return static_cast<int>(kernel32_posix::take_lock(folder.c_str(), "ttyS3", path));
          }),
          pid_(child_.pid()) {}
    pid_t pid() const { return pid_; }
    // Waits until the run stops at the seam (true) or ends (false). Its
    // alarm ends a run that waits for ever; the test fails past 30 s.
    bool stopped() {
        int status = 0;
        if (!child_.waited_within(std::chrono::seconds(30), status, true)) {
            ADD_FAILURE() << "the run " << pid_ << " neither stopped nor ended within 30 s";
            child_.signal(SIGKILL);
            status = child_.wait();
        }
        ended_ = !WIFSTOPPED(status);
        status_ = status;
        return WIFSTOPPED(status);
    }
    // Lets it go on, past any further stop, to its end: what take_lock()
    // gave, a gap's status where the run could not be set up, or -1 after a
    // signal.
    int result() {
        while (!ended_) {
            child_.signal(SIGCONT);
            stopped();
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    void kill_it() {
        child_.signal(SIGKILL);
        result();
    }

  private:
    testing_support::Child child_;
    pid_t pid_;
    bool ended_ = false;
    int status_ = 0;
};

constexpr int taken = static_cast<int>(LockTaken::taken);
constexpr int held = static_cast<int>(LockTaken::held);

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
        struct stat status{};
        return lstat(path(name).c_str(), &status) == 0;
    }
    std::string folder_;
};

// The lock folder sticky and open to all, as Debian's /run/lock is.
class TakeOverTest : public LockFolderTest {
  protected:
    void SetUp() override {
        LockFolderTest::SetUp();
        ASSERT_EQ(chmod(folder_.c_str(), 01777), 0);
        lock_ = path("LCK..ttyS3");
    }
    ino_t inode(const std::string& file) const {
        struct stat status{};
        return lstat(file.c_str(), &status) == 0 ? status.st_ino : 0;
    }
    std::string lock_;
};

// Two runs meet a stale lock: the first stops just before it removes it.
// The second must not take it over meanwhile (else the first, going on,
// would remove a lock made after its check), and the first then takes it.
TEST_F(TakeOverTest, AnotherRunWaitsForTheRunTakingOver) {
    write_file(lock_, hdb(dead_pid()));
    LockRun first(folder_, "removing");
    ASSERT_TRUE(first.stopped()) << "the run never came to the removal";
    LockRun second(folder_, nullptr);
    EXPECT_EQ(second.result(), held) << "taken over while another run was taking it over";
    EXPECT_EQ(first.result(), taken);
    EXPECT_EQ(read_file(lock_), hdb(first.pid()));
}

// Another program (minicom) removes the stale lock and makes its own while
// the run stops just before its removal: its lock stays, the very file it
// made, and the run finds the port held.
TEST_F(TakeOverTest, LockAnotherProgramMadeAfterTheCheckStays) {
    write_file(lock_, hdb(dead_pid()));
    LockRun run(folder_, "removing");
    ASSERT_TRUE(run.stopped()) << "the run never came to the removal";
    const LiveProcess other;
    ASSERT_EQ(unlink(lock_.c_str()), 0);
    write_file(lock_, hdb(other.pid()));
    const ino_t made = inode(lock_);
    EXPECT_EQ(run.result(), held);
    EXPECT_EQ(read_file(lock_), hdb(other.pid()));
    EXPECT_EQ(inode(lock_), made);
    EXPECT_EQ(testing_support::lock_files(folder_), "LCK..ttyS3") << "nothing else left";
}

// Another program takes the stale file over in place, writing its own PID
// into it: the same file, no longer stale, stays.
TEST_F(TakeOverTest, LockRewrittenInPlaceAfterTheCheckStays) {
    write_file(lock_, hdb(dead_pid()));
    const ino_t made = inode(lock_);
    LockRun run(folder_, "removing");
    ASSERT_TRUE(run.stopped()) << "the run never came to the removal";
    const LiveProcess other;
    write_file(lock_, hdb(other.pid()));
    EXPECT_EQ(run.result(), held);
    EXPECT_EQ(read_file(lock_), hdb(other.pid()));
    EXPECT_EQ(inode(lock_), made);
    EXPECT_EQ(testing_support::lock_files(folder_), "LCK..ttyS3") << "nothing else left";
}

// Another program, which had found a stale lock before this run linked
// its own, removes it by name and puts its own there: the run reads its
// lock back, finds the port held and leaves the other's lock.
TEST_F(TakeOverTest, LockReplacedRightAfterItWasLinked) {
    LockRun run(folder_, "linked");
    ASSERT_TRUE(run.stopped()) << "the run never linked its lock";
    const LiveProcess other;
    ASSERT_EQ(unlink(lock_.c_str()), 0);
    write_file(lock_, hdb(other.pid()));
    EXPECT_EQ(run.result(), held);
    EXPECT_EQ(read_file(lock_), hdb(other.pid()));
    EXPECT_EQ(testing_support::lock_files(folder_), "LCK..ttyS3") << "nothing else left";
}

// The holder ends and its lock goes between the run's link(), which found
// it, and the run's look at it: the run links again and takes the port.
TEST_F(TakeOverTest, LockThatVanishesIsLinkedAgain) {
    auto holder = std::make_unique<LiveProcess>();
    write_file(lock_, hdb(holder->pid()));
    LockRun run(folder_, "found");
    ASSERT_TRUE(run.stopped()) << "the run never found the lock";
    holder.reset();
    ASSERT_EQ(unlink(lock_.c_str()), 0);
    EXPECT_EQ(run.result(), taken);
    EXPECT_EQ(read_file(lock_), hdb(run.pid()));
}

// What another program does to a stale lock while the run, having judged
// it, stops at a step: the run looks again and takes the port, and what it
// leaves is its own lock alone.
struct StaleMeanwhile {
    const char* name;
    const char* stop_at;
    void (*meanwhile)(const std::string& lock);
};

const StaleMeanwhile stale_meanwhile[] = {
    // Another program took the stale lock over and died in turn: its
    // stale lock, another file, is at the name now.
    {"replaced_by_another_stale_lock_after_the_judgment", "judged",
     [](const std::string& lock) {
         write_file(lock + ".new", hdb(dead_pid()));
         ASSERT_EQ(rename((lock + ".new").c_str(), lock.c_str()), 0);
     }},
    // Another program removed it while the run was moving it aside.
    {"removed_while_it_is_moved_aside", "removing",
     [](const std::string& lock) { ASSERT_EQ(unlink(lock.c_str()), 0); }},
};

class StaleMeanwhileTest : public TakeOverTest,
                           public ::testing::WithParamInterface<StaleMeanwhile> {};

TEST_P(StaleMeanwhileTest, LooksAgainAndTakesThePort) {
    write_file(lock_, hdb(dead_pid()));
    LockRun run(folder_, GetParam().stop_at);
    ASSERT_TRUE(run.stopped()) << "the run never stopped at " << GetParam().stop_at;
    GetParam().meanwhile(lock_);
    EXPECT_EQ(run.result(), taken);
    EXPECT_EQ(read_file(lock_), hdb(run.pid()));
    EXPECT_EQ(testing_support::lock_files(folder_), "LCK..ttyS3") << "nothing else left";
}

INSTANTIATE_TEST_SUITE_P(Found, StaleMeanwhileTest, ::testing::ValuesIn(stale_meanwhile),
                         testing_support::case_name);

// Another user's live program holds the lock (kill() says EPERM) and ends
// right after the run judged it held, its lock gone with it: the run never
// goes on without a lock in a folder it may write.
TEST_F(TakeOverTest, HolderThatEndsRightAfterTheCheck) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "acting as another user, or mounting a folder read-only, needs root";
    }
    auto holder = std::make_unique<LiveProcess>();
    write_file(lock_, hdb(holder->pid()));
    LockRun run(folder_, "judged", As::another_user);
    ASSERT_TRUE(run.stopped()) << "the run never judged the lock";
    holder.reset();
    ASSERT_EQ(unlink(lock_.c_str()), 0);
    const int result = run.result();
    if (const char* gap = gap_reason(result)) {
        GTEST_SKIP() << gap;
    }
    EXPECT_NE(result, static_cast<int>(LockTaken::without)) << "ran without a lock";
}

struct KilledCase {
    const char* name;
    bool unnamed_files;
};

const KilledCase killed_cases[] = {
    {"unnamed_file", true},
    {"without_unnamed_files", false},
};

class KilledWhileMakingTest : public TakeOverTest,
                              public ::testing::WithParamInterface<KilledCase> {};

// SIGKILL between making the lock's file and linking it: an unnamed file
// vanishes with the process; a named one the next run removes.
TEST_P(KilledWhileMakingTest, LeavesNothingForGood) {
    const KilledCase& c = GetParam();
    {
        LockRun killed(folder_, "made", As::self, c.unnamed_files);
        if (!killed.stopped()) {
            if (const char* gap = gap_reason(killed.result())) {
                GTEST_SKIP() << gap;
            }
            FAIL() << "the run never made its lock's file";
        }
        killed.kill_it();
    }
    const std::string left = testing_support::lock_files(folder_);
    if (c.unnamed_files) {
        EXPECT_EQ(left, "") << "left by the killed run";
    } else {
        EXPECT_TRUE(left.rfind("LTMP.", 0) == 0 && left.find(' ') == std::string::npos)
            << "the killed run's named file, and nothing else, is left: " << left;
    }
    LockRun next(folder_, nullptr, As::self, c.unnamed_files);
    EXPECT_EQ(next.result(), taken);
    EXPECT_EQ(testing_support::lock_files(folder_), "LCK..ttyS3");
}

INSTANTIATE_TEST_SUITE_P(Files, KilledWhileMakingTest, ::testing::ValuesIn(killed_cases),
                         testing_support::case_name);

// While this process holds a lock, one with its PID may be its own: a
// second take of the same name (the port opened twice) finds it held and
// leaves it.
TEST(OwnLockTest, HeldWhileThisProcessHoldsALock) {
    char folder[] = "/tmp/lock-files.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    LockPath first{};
    LockPath second{};
    ASSERT_EQ(kernel32_posix::take_lock(folder, "ttyS3", first), LockTaken::taken);
    EXPECT_EQ(kernel32_posix::take_lock(folder, "ttyS3", second), LockTaken::held);
    EXPECT_EQ(read_file(first.text), hdb(getpid()));
    kernel32_posix::give_back_lock(first.text);
    EXPECT_EQ(testing_support::lock_files(folder), "");
    rmdir(folder);
}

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
    const LiveProcess holder;
    if (!held.empty()) {
        write_file(held, hdb(holder.pid()));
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
