#include "daemons/privileges.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::linesOf;

const char* const SETPRIV = "/usr/bin/setpriv";
// The securebits a quarld that gave up root holds, locked.
constexpr unsigned long LOCKED_BITS = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED |
                                      SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                      SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

// What a forked child reports after dropPrivilegesAfterStartUp.
struct After {
    int status = -1;  // the call's RC, -1 when the child could not report
    int dumpable = -1;
    long securebits = -1;
    unsigned long long bounding = 0, effective = 0, ambient = 0;
    uid_t uid = 0;
    int descriptorTaken = -1;  // whether a child of the same user took a descriptor with pidfd_getfd
};

// Whether a child of this process, of its user and without capabilities,
// can take this process's standard output with pidfd_getfd (as a
// notification command could): 1 if it can, 0 if it is refused.
int childTakesADescriptor() {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        long pidfd = syscall(SYS_pidfd_open, parent, 0);
        if (pidfd < 0) _exit(2);
        _exit(syscall(SYS_pidfd_getfd, static_cast<int>(pidfd), 1, 0) >= 0 ? 1 : 0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
    return WEXITSTATUS(status);
}

unsigned long long capabilityMask(const char* name) {
    // CapBnd etc. as /proc/self/status shows them.
    std::string text = testutil::readFile("/proc/self/status");
    for (const std::string& line : linesOf(text))
        if (line.starts_with(name)) return std::strtoull(line.substr(line.find('\t') + 1).c_str(), nullptr, 16);
    return ~0ull;
}

// Runs prepare() and then the drop in a child, and reports what it left.
After dropInAChild(const std::function<bool()>& prepare) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        After after;
        if (prepare()) {
            after.status = dropPrivilegesAfterStartUp() == RC_OK ? 0 : 1;
            after.dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
            after.securebits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
            after.bounding = capabilityMask("CapBnd:");
            after.effective = capabilityMask("CapEff:");
            after.ambient = capabilityMask("CapAmb:");
            after.uid = geteuid();
            after.descriptorTaken = childTakesADescriptor();
        }
        _exit(write(fds[1], &after, sizeof after) == sizeof after ? 0 : 1);
    }
    close(fds[1]);
    After after;
    if (read(fds[0], &after, sizeof after) != sizeof after) after = {};
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return after;
}

// A quarld started as another user with CAP_BPF and CAP_PERFMON ambient (as
// setpriv --ambient-caps gives them), and CAP_SETPCAP too when asked.
bool becomeUserWithAmbientCapabilities(bool withSetpcap) {
    unsetenv("QUARLD_USER");
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0 || prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
        return false;
    __u32 mask = CAP_TO_MASK(CAP_BPF) | CAP_TO_MASK(CAP_PERFMON);
    if (withSetpcap) mask |= CAP_TO_MASK(CAP_SETPCAP);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // CAP_BPF and CAP_PERFMON are above 31, CAP_SETPCAP below.
    data[1].permitted = data[1].effective = data[1].inheritable = mask & (CAP_TO_MASK(CAP_BPF) | CAP_TO_MASK(CAP_PERFMON));
    if (withSetpcap) data[0].permitted = data[0].effective = data[0].inheritable = CAP_TO_MASK(CAP_SETPCAP);
    if (syscall(SYS_capset, &header, data) != 0) return false;
    for (int capability : {CAP_BPF, CAP_PERFMON})
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) return false;
    if (withSetpcap && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SETPCAP, 0, 0) != 0) return false;
    // Dumpable, as a program started so is (exec sets the flag again; the
    // user change above had cleared it).
    return prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

// Every path ends non-dumpable, so that a child of the daemon's user (a
// notification command) may not take its descriptors with pidfd_getfd; every
// path that leaves root (or that holds CAP_SETPCAP as another user) ends
// with an empty bounding set and root's exec rule off and locked; root
// staying root keeps its rights.
TEST(PrivilegesTest, EveryPathEndsNonDumpableAndLeavingRootClosesTheWayBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the children with capabilities and other users";
    const unsigned long long full = capabilityMask("CapBnd:");
    struct Row {
        std::string name;
        std::function<bool()> prepare;
        uid_t uid;
        long securebits;
        bool emptyBounding;
        bool keepsCapabilities;
    };
    const std::vector<Row> rows = {
        {"root", [] { return unsetenv("QUARLD_USER") == 0; }, 0, 0, false, true},
        {"root with QUARLD_USER=root", [] { return setenv("QUARLD_USER", "root", 1) == 0; }, 0, 0, false, true},
        {"root with QUARLD_USER=nobody", [] { return setenv("QUARLD_USER", "nobody", 1) == 0; }, 65534,
         static_cast<long>(LOCKED_BITS), true, false},
        // The way quarld was found dumpable: it gave up its capabilities
        // under the same user, which leaves the flag as it was.
        {"another user with ambient CAP_BPF and CAP_PERFMON", [] { return becomeUserWithAmbientCapabilities(false); },
         65534, 0, false, false},
        {"another user with ambient CAP_BPF, CAP_PERFMON and CAP_SETPCAP",
         [] { return becomeUserWithAmbientCapabilities(true); }, 65534, static_cast<long>(LOCKED_BITS), true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        After after = dropInAChild(row.prepare);
        ASSERT_EQ(after.status, 0);
        EXPECT_EQ(after.dumpable, 0);
        EXPECT_EQ(after.uid, row.uid);
        EXPECT_EQ(after.securebits, row.securebits);
        EXPECT_EQ(after.bounding, row.emptyBounding ? 0ull : full);
        EXPECT_EQ(after.ambient, 0ull);
        // Root's child may take it all the same (CAP_SYS_PTRACE).
        if (row.uid != 0) {
            EXPECT_EQ(after.descriptorTaken, 0);
        }
        if (row.keepsCapabilities) {
            EXPECT_NE(after.effective, 0ull);
        } else {
            EXPECT_EQ(after.effective, 0ull);
        }
    }
}

// Copies PROGRAM to PATH, owned by root and group GID, with MODE (a
// set-user-id or set-group-id copy).
void installCopy(const std::string& program, const std::string& path, gid_t gid, mode_t mode) {
    testutil::writeFile(path, testutil::readFile(program));
    ASSERT_EQ(chown(path.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// What the notification command, and the set-user-id and set-group-id
// programs it starts, run with: the daemon as quarld.service starts it (root
// with the unit's bounding set, then the user quarld) and as a root outside
// systemd hands them no capability, whatever euid a set-user-id-root program
// takes; a set-group-id program takes its group (so a mail submission
// program works); the daemon's own /proc files are root's, since it is not
// dumpable (so that the command may not take its descriptors).
TEST(PrivilegesTest, NothingTheDaemonStartsGainsACapability) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as root and make set-user-id programs";
    if (!testutil::fileExists(SETPRIV)) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const gid_t helperGroup = 4321;
    struct Row {
        std::string name;
        std::vector<std::string> prefix;
        std::string serviceUser;  // QUARLD_USER
        std::string uid;
        bool closed;       // whether the set-user-id program's capability sets are empty
        std::string err;   // the daemon's standard error
    };
    const std::vector<Row> rows = {
        {"as quarld.service starts it: root with its bounding set, then nobody",
         {SETPRIV, "--bounding-set=-all,+bpf,+perfmon,+setuid,+setgid,+setpcap"}, "nobody", "65534", true, ""},
        {"root with QUARLD_USER=nobody outside systemd", {}, "nobody", "65534", true, ""},
        {"root with QUARLD_USER=nobody, without CAP_SETPCAP",
         {SETPRIV, "--bounding-set=-all,+bpf,+perfmon,+setuid,+setgid"}, "nobody", "65534", false,
         "ERROR: privileges.cpp:N becomeTheServiceUser - Without CAP_SETPCAP the bounding set stays: a set-user-id "
         "program that the notification command starts as nobody may gain capabilities\n"},
        {"another user with ambient CAP_SETPCAP",
         {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+setpcap",
          "--ambient-caps=+setpcap"},
         "", "65534", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::TempDir root;
        std::vector<std::string> argv = row.prefix;
        argv.push_back(testutil::makeInstallRoot(root));
        // A CPU window of one pass over a threshold every pass exceeds.
        for (const char* arg : {"-n", "-i", "2", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "-tcu", "0.0001",
                                "-tcs", "0.0001", "-tcw", "1"})
            argv.push_back(arg);
        chmod(root.path().c_str(), 0755);
        chmod((root / "bin").c_str(), 0755);
        chmod((root / "logs").c_str(), 0777);
        const std::string suid = root / "bin/suid-cat", sgid = root / "bin/sgid-cat";
        installCopy("/bin/cat", suid, 0, 04755);
        installCopy("/bin/cat", sgid, helperGroup, 02755);
        const std::string seen = root / "logs/seen";
        testutil::writeFile(
            root / "config/notification_command",
            "[ -e '" + seen + "' ] && exit 0\n"
            "{ grep -E '^(Uid|Gid|Cap(Inh|Prm|Eff|Bnd|Amb)):' /proc/self/status\n"
            "  '" + suid + "' /proc/self/status | grep -E '^(Uid|Cap(Inh|Prm|Eff|Amb)):' | sed 's/^/suid /'\n"
            "  '" + sgid + "' /proc/self/status | grep -E '^Gid:' | sed 's/^/sgid /'\n"
            "  echo \"parent-owner $(stat -c %u /proc/$PPID/status)\"\n"
            "} >'" + seen + ".new' && mv '" + seen + ".new' '" + seen + "'\n");
        chmod((root / "config/notification_command").c_str(), 0644);
        testutil::RunOptions options;
        if (!row.serviceUser.empty()) options.env.push_back({"QUARLD_USER", row.serviceUser});
        auto run = testutil::runProcess(argv, options);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(testutil::withoutLineNumbers(run.err), row.err);
        ASSERT_TRUE(testutil::fileExists(seen)) << run.out << run.err;
        std::map<std::string, std::string> values;  // "suid CapEff" -> its hexadecimal
        for (const std::string& line : linesOf(testutil::readFile(seen))) {
            size_t colon = line.find(':');
            if (colon != std::string::npos)
                values[line.substr(0, colon)] = line.substr(colon + 2);
            else if (line.starts_with("parent-owner "))
                values["parent-owner"] = line.substr(13);
        }
        // The command: the user's, no capability, and with the way closed
        // nothing in its bounding set either.
        EXPECT_TRUE(values["Uid"].starts_with(row.uid + "\t")) << values["Uid"];
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(values[set], "0000000000000000") << set;
        if (row.closed) {
            EXPECT_EQ(values["CapBnd"], "0000000000000000");
        }
        // The set-user-id-root program: root's effective id, and no
        // capability when the way is closed.
        EXPECT_EQ(values["suid Uid"], row.uid + "\t0\t0\t0");
        if (row.closed) {
            for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
                EXPECT_EQ(values[std::string("suid ") + set], "0000000000000000") << set;
        } else {
            EXPECT_NE(values["suid CapEff"], "0000000000000000");
        }
        // The set-group-id program takes its group.
        std::string gid = values["Gid"].substr(0, values["Gid"].find('\t'));
        EXPECT_EQ(values["sgid Gid"], gid + "\t" + std::to_string(helperGroup) + "\t" + std::to_string(helperGroup) +
                                          "\t" + std::to_string(helperGroup));
        // The daemon's /proc files are root's: it is not dumpable.
        EXPECT_EQ(values["parent-owner"], "0");
    }
}

}  // namespace
