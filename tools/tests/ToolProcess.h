// Running the built tgatool as a child process, for every test that runs it:
// its standard streams, limits on its file size, memory and stack, an
// unprivileged user, extra environment, and runs that the test stops with a
// signal; and a folder per test. The files it works on are made with
// tests/support (TgaFiles.h, TgaBuilder.h).
#pragma once

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TgaFiles.h"

namespace tooltest {

struct ToolRun {
    int status = -1;  // exit status, -1 when ended by a signal
    int signal = 0;   // the signal that ended it
    std::string out, err;
};

struct ChildSetup {
    int stdinFd = -1;              // default: /dev/null
    int stdoutFd = -1;             // default: captured
    int stderrFd = -1;             // default: captured
    int closedFd = -1;             // one of 0, 1 and 2 closed in the child, as `2>&-` does
    long fileSizeLimit = 0;        // RLIMIT_FSIZE when > 0
    long addressSpaceLimit = 0;    // RLIMIT_AS when > 0: the child's whole memory, mapped or not
    long stackLimit = 0;           // RLIMIT_STACK when > 0 (also the size of new threads' stacks)
    long descriptorLimit = 0;      // RLIMIT_NOFILE when > 0
    bool ignoreFileSize = true;    // SIGXFSZ ignored, so that writes past the limit fail
    bool unprivileged = false;     // as root, run as nobody (no permission bypass)
    std::string workingDir;        // default: the test's folder
    std::vector<std::string> env;  // NAME=VALUE, added
};

constexpr int kCannotDropPrivileges = 77;

// The lines of text, each without its newline; a last line without one is left out.
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The runs whose memory is bounded get 64 MiB of address space, the tool
// and its libraries included, and 4 MiB more for each compression worker of
// the PNG writer (one per core); threads get stacks of 1 MiB and share one
// malloc arena, so that address space reserved but never used does not
// count. A whole picture of the sizes the tests read (268 MB and more) does
// not fit.
inline ChildSetup boundedMemory()
{
    ChildSetup setup;
#if !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer's shadow memory takes terabytes of address space: no bound there.)
    const long workers = std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L);
    setup.addressSpaceLimit = (64L << 20) + workers * (4L << 20);
    setup.stackLimit = 1L << 20;
#endif
    setup.env.push_back("MALLOC_ARENA_MAX=1");
    return setup;
}

// A fresh folder per test, readable and writable by anyone (unprivileged
// children write there too); removed at the end unless the test failed.
class ToolFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tgatool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(dir_.c_str(), 0777);
    }
    void TearDown() override
    {
        if (HasFailure()) return;
        std::system(("chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'").c_str());
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Starts tgatool; the caller waits with finish().
    pid_t start(std::vector<std::string> args, const ChildSetup& setup = {})
    {
        const std::string outPath = path(".stdout"), errPath = path(".stderr");
        // Made anew by each child, which may be another user than the last.
        unlink(outPath.c_str());
        unlink(errPath.c_str());
        pid_t pid = fork();
        if (pid == 0) {
            int in = setup.stdinFd >= 0 ? setup.stdinFd : open("/dev/null", O_RDONLY);
            int out = setup.stdoutFd >= 0
                          ? setup.stdoutFd
                          : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int err = setup.stderrFd >= 0
                          ? setup.stderrFd
                          : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (setup.closedFd >= 0) close(setup.closedFd);
            if (chdir((setup.workingDir.empty() ? dir_ : setup.workingDir).c_str()) != 0)
                _exit(126);
            rlimit noCore{0, 0};  // the signal tests end children that would dump core
            setrlimit(RLIMIT_CORE, &noCore);
            if (setup.fileSizeLimit > 0) {
                rlimit limit{rlim_t(setup.fileSizeLimit), rlim_t(setup.fileSizeLimit)};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (setup.addressSpaceLimit > 0) {
                rlimit limit{rlim_t(setup.addressSpaceLimit), rlim_t(setup.addressSpaceLimit)};
                setrlimit(RLIMIT_AS, &limit);
            }
            if (setup.stackLimit > 0) {
                rlimit limit{rlim_t(setup.stackLimit), rlim_t(setup.stackLimit)};
                setrlimit(RLIMIT_STACK, &limit);
            }
            if (setup.descriptorLimit > 0) {
                rlimit limit{rlim_t(setup.descriptorLimit), rlim_t(setup.descriptorLimit)};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            signal(SIGXFSZ, setup.ignoreFileSize ? SIG_IGN : SIG_DFL);
            if (setup.unprivileged && geteuid() == 0) {
                if (setgroups_none() != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
                    access(TGATOOL_PATH, X_OK) != 0)
                    _exit(kCannotDropPrivileges);
            }
            for (const std::string& e : setup.env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(TGATOOL_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(TGATOOL_PATH, argv.data());
            _exit(127);
        }
        return pid;
    }

    ToolRun finish(pid_t pid)
    {
        ToolRun run;
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        run.out = toolfiles::slurp(path(".stdout"));
        run.err = toolfiles::slurp(path(".stderr"));
        return run;
    }

    // Everything a pipe or terminal gives until its other end is closed;
    // closes fd.
    static std::string drain(int fd)
    {
        std::string received;
        char buffer[65536];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
            received.append(buffer, size_t(got));
        close(fd);
        return received;
    }

    // Polls until ready() or the child has ended (a bound on the wait, not a
    // timing check); the child is left to finish().
    template <typename Ready>
    static bool waitFor(pid_t pid, Ready ready)
    {
        for (int i = 0; i < 30000; ++i) {
            if (ready()) return true;
            siginfo_t ended{};
            if (waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid != 0)
                return ready();
            usleep(1000);
        }
        return false;
    }

    // What a thread of the child waits in, "" once it has ended. Not
    // slurp(): a thread that ends between the listing and the read makes the
    // read fail with ESRCH, which a stream turns into an exception.
    static std::string waitChannel(const std::string& task)
    {
        int fd = open((task + "/wchan").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "";
        char name[128];
        const ssize_t got = read(fd, name, sizeof name);
        close(fd);
        return got > 0 ? std::string(name, size_t(got)) : "";
    }

    // True when some thread of the child waits to write into a full pipe,
    // or the pipe behind readEnd holds a whole page.
    static bool blockedOnPipe(pid_t pid, int readEnd)
    {
        int queued = 0;
        if (ioctl(readEnd, FIONREAD, &queued) == 0 && queued >= 4096) return true;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = opendir(tasks.c_str());
        if (d == nullptr) return false;
        bool blocked = false;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' &&
                waitChannel(tasks + "/" + e->d_name).find("pipe_write") != std::string::npos)
                blocked = true;
        closedir(d);
        return blocked;
    }

    // Starts tgatool with standard output into a pipe of one page that
    // nobody reads yet and $TMPDIR in the test's folder, and waits until it
    // blocks on that pipe (or ends). readEnd is the caller's to read and close.
    pid_t startBlockedOnPipe(std::vector<std::string> args, int& readEnd, ChildSetup setup = {})
    {
        int ends[2];
        // Not inherited: a child holding the read end would block forever
        // once this process is gone, instead of ending on a broken pipe.
        if (pipe2(ends, O_CLOEXEC) != 0) return -1;
        fcntl(ends[1], F_SETPIPE_SZ, 4096);
        setup.stdoutFd = ends[1];
        setup.env.push_back("TMPDIR=" + dir_);
        pid_t pid = start(std::move(args), setup);
        close(ends[1]);
        readEnd = ends[0];
        EXPECT_TRUE(waitFor(pid, [&] { return blockedOnPipe(pid, readEnd); }))
            << "the tool never blocked";
        return pid;
    }

    ToolRun tool(std::vector<std::string> args, const ChildSetup& setup = {})
    {
        return finish(start(std::move(args), setup));
    }

    // The folder's names, the captured streams aside.
    std::vector<std::string> listing(const std::string& sub = "") const
    {
        std::vector<std::string> names;
        DIR* d = opendir(sub.empty() ? dir_.c_str() : path(sub).c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != ".stdout" && name != ".stderr")
                names.push_back(name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Names in the folder that are temporary files of the tool.
    std::vector<std::string> temporaries(const std::string& sub = "") const
    {
        std::vector<std::string> found;
        for (const std::string& name : listing(sub))
            if (name.find(".tgatool-tmp-") != std::string::npos) found.push_back(name);
        return found;
    }

    std::string dir_;

private:
    static int setgroups_none()
    {
        gid_t none[1] = {65534};
        return ::setgroups(1, none);
    }
};

}  // namespace tooltest
