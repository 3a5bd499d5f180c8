/*
 * Starts and watches child processes for the tests. lance prepares argv and the environment as
 * plain char* arrays before fork; the child then sets up its session, terminal, standard
 * descriptors, limits and CPU, and reports a failed exec through a pipe that exec closes. The
 * waiting helpers poll waitpid with WNOHANG, and the /proc readers parse the stat, fd and task
 * entries of a running pid.
 */
#include "banc/processus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

// This process's environment, less what is taken out, with what is set.
std::vector<std::string> environnement(const Lancement& l) {
    std::vector<std::string> e;
    for (char** v = environ; *v; ++v) e.emplace_back(*v);
    const auto retire = [&](const std::string& nom) {
        e.erase(std::remove_if(e.begin(), e.end(),
                               [&](const std::string& v) { return v.compare(0, v.find('='), nom) == 0; }),
                e.end());
    };
    for (const std::string& nom : l.sans_env) retire(nom);
    for (const auto& [nom, valeur] : l.env) {
        // Taken out before it is set, so a name that appears twice in l.env ends with its last
        // value only.
        retire(nom);
        e.push_back(nom + "=" + valeur);
    }
    return e;
}

std::vector<char*> pointeurs(std::vector<std::string>& v) {
    std::vector<char*> p;
    // Pointers into v's own strings: they are valid only while v lives unchanged, which is why
    // lance keeps args and env alive up to the exec.
    for (std::string& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Between fork and exec the child of a threaded process may only make
// async-signal-safe calls: everything it needs is made ready before.
[[noreturn]] void echec_enfant(int rapport) {
    // errno is saved before write can change it; the parent reads this int. _exit, not exit, runs
    // no atexit handlers and flushes none of the stdio buffers copied from the parent.
    const int e = errno;
    (void)!::write(rapport, &e, sizeof e);
    ::_exit(127);
}

// When the descriptor already has the target number, for instance the terminal opened as 0, its
// close-on-exec flag from O_CLOEXEC is cleared so it survives the exec.
void place(int source, int cible) {
    // dup2 onto itself would keep close-on-exec.
    if (source == cible)
        ::fcntl(cible, F_SETFD, 0);
    else
        ::dup2(source, cible);
}

// The fields of a /proc stat file after the command name, which may itself
// hold blanks and parentheses; empty if the process is gone.
std::string champs_stat(const std::string& chemin) {
    FILE* f = std::fopen(chemin.c_str(), "r");
    if (!f) return {};
    char buf[1024];
    // At most 1023 bytes, so the terminator always fits.
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The last ')' ends the command name even if the name holds one: "12 (a) b) S 1" gives "S 1".
    const char* p = std::strrchr(buf, ')');
    return p && p[1] == ' ' ? std::string(p + 2) : std::string();
}

}  // namespace

pid_t lance(const Lancement& l) {
    std::vector<std::string> args = l.argv;
    std::vector<std::string> env = environnement(l);
    // execve in the child does no PATH search, so argv[0] must be a path.
    const std::vector<char*> argv = pointeurs(args);
    const std::vector<char*> envp = pointeurs(env);
    // Computed before fork; -1, no limit known, becomes 1024.
    long max_fd = l.ferme_le_reste ? ::sysconf(_SC_OPEN_MAX) : 0;
    if (max_fd < 0) max_fd = 1024;

    // The child reports a failed exec here; a successful one closes it.
    int rapport[2];
    // With close-on-exec on both ends, a successful exec closes the child's write end and the
    // parent reads end of file; a failure sends the errno.
    if (args.empty() || ::pipe2(rapport, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(rapport[0]);
        ::close(rapport[1]);
        return -1;
    }
    if (pid == 0) {
        int terminal = -1;
        if (!l.terminal.empty()) {
            ::setsid();
            // After setsid the child leads a new session with no controlling terminal; without
            // O_NOCTTY, or through TIOCSCTTY, this terminal becomes its controlling one.
            terminal = ::open(l.terminal.c_str(), O_RDWR | O_CLOEXEC | (l.controle ? 0 : O_NOCTTY));
            if (terminal < 0) echec_enfant(rapport[1]);
            if (l.controle) ::ioctl(terminal, TIOCSCTTY, 0);
        }
        const int sources[3] = {l.entree, l.sortie, l.erreurs};
        for (int cible = 0; cible < 3; ++cible) {
            // garde with a terminal means the terminal; garde without one gives -1, which leaves
            // the inherited descriptor as it is.
            int source = sources[cible] == Lancement::garde ? terminal : sources[cible];
            // Each stream set to nul opens /dev/null of its own.
            if (source == Lancement::nul) source = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (source >= 0) place(source, cible);
        }
        // Descriptors left inheritable (a listening socket, the server's end
        // of the line) must not live on in the program.
        if (l.ferme_le_reste)
            for (int fd = 3; fd < max_fd; ++fd)
                if (fd != rapport[1]) ::close(fd);
        if (l.premier_descripteur > 0) {
            const int nul = ::open("/dev/null", O_RDONLY);
            // dup takes the lowest free number, so repeating it fills every gap up to the limit:
            // with 0 to 2 in use and a limit of 10, nul is 3, the dups give 4 to 10, and the loop
            // stops at 10, which stays open as well. None is close-on-exec, so all survive the
            // exec.
            for (int fd = nul; fd >= 0 && fd < l.premier_descripteur;) fd = ::dup(nul);
        }
        if (l.max_descripteurs > 0) {
            // Soft and hard limits both, so the program cannot raise its soft limit again.
            rlimit r{static_cast<rlim_t>(l.max_descripteurs), static_cast<rlim_t>(l.max_descripteurs)};
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        if (l.cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            // The child is pinned to this one CPU before the exec, and the program keeps it.
            CPU_SET(l.cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        // Ignored dispositions, such as the SIGPIPE that Serveur::start ignores, and the blocked
        // mask would otherwise pass through the exec.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
        sigset_t aucun;
        sigemptyset(&aucun);
        ::sigprocmask(SIG_SETMASK, &aucun, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        echec_enfant(rapport[1]);
    }
    ::close(rapport[1]);
    int erreur = 0;
    ssize_t n;
    // 0 bytes means the exec closed the pipe; sizeof(int) bytes, or a read error, counts as a
    // failure.
    do n = ::read(rapport[0], &erreur, sizeof erreur);
    while (n < 0 && errno == EINTR);
    ::close(rapport[0]);
    // The failed child is reaped so it does not stay a zombie.
    if (n != 0) {
        int st;
        ::waitpid(pid, &st, 0);
        return -1;
    }
    return pid;
}

int statut_de_sortie(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    // A kill by SIGKILL (9) gives 137.
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    // Stopped or continued statuses give -1.
    return -1;
}

bool a_fini(pid_t pid, int& statut) {
    int st;
    // 0 while it runs, -1 on error such as a pid already reaped, both give false and leave statut
    // as it was.
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    statut = statut_de_sortie(st);
    return true;
}

int attend_sortie_de(pid_t pid, double timeout_s) {
    // Unlike attend, the timeout is not scaled through delai.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        int st;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return statut_de_sortie(st);
        // Any error but an interrupt, such as a pid already reaped, gives -1 at once.
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= fin) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int arrete_processus(pid_t pid, int sig, double timeout_s) {
    ::kill(pid, sig);
    int statut = attend_sortie_de(pid, timeout_s);
    // The second wait has the same timeout, so the whole call may take twice timeout_s.
    if (statut < 0) {
        ::kill(pid, SIGKILL);
        statut = attend_sortie_de(pid, timeout_s);
    }
    return statut;
}

int descripteurs_ouverts(pid_t pid) {
    const std::string chemin = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(chemin.c_str());
    if (!d) return -1;
    int n = 0;
    // Every entry but "." and ".." is one open descriptor.
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

double temps_cpu(pid_t pid) {
    const std::string champs = champs_stat("/proc/" + std::to_string(pid) + "/stat");
    if (champs.empty()) return NAN;
    unsigned long utime = 0, stime = 0;
    // After the name come state, then ppid, pgrp, session, tty_nr, tpgid, flags and four fault
    // counts, all skipped; utime and stime are the next two fields, in clock ticks.
    std::sscanf(champs.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    // For example 250 ticks at 100 ticks a second is 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool fil_principal_endormi(pid_t pid) {
    const std::string p = std::to_string(pid);
    // The main thread's task has the pid as its id; "S" at the start of the fields is an
    // interruptible sleep.
    return champs_stat("/proc/" + p + "/task/" + p + "/stat").rfind("S ", 0) == 0;
}

namespace {

std::string premiere_ligne(const std::string& chemin) {
    FILE* f = std::fopen(chemin.c_str(), "r");
    // "?" keeps the report readable when an entry cannot be opened.
    if (!f) return "?";
    char buf[256] = "";
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
    std::fclose(f);
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
}

}  // namespace

std::string etat_des_fils(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string out;
    if (DIR* d = ::opendir(tasks.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string t = tasks + "/" + e->d_name;
            // Its first word is the syscall number, or a word such as "running"; only that word is
            // shown.
            const std::string appel = premiere_ligne(t + "/syscall");
            out += std::string("  thread ") + e->d_name + " " + premiere_ligne(t + "/comm") + ": state " +
                   champs_stat(t + "/stat").substr(0, 1) + ", in " + premiere_ligne(t + "/wchan") + ", syscall " +
                   appel.substr(0, appel.find(' ')) + "\n";
        }
        ::closedir(d);
    }
    // Where each thread is in the code, when a debugger is at hand.
    if (::access("/usr/bin/gdb", X_OK) == 0) {
        // timeout bounds an attach that hangs; grep keeps only the thread headings and stack
        // frames.
        const std::string cmd = "timeout 30 /usr/bin/gdb -p " + std::to_string(pid) +
                                " -batch -nx -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)'";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            // Each line of gdb's output is indented under the thread list.
            char buf[512];
            while (std::fgets(buf, sizeof buf, p)) out += std::string("  ") + buf;
            ::pclose(p);
        }
    }
    return out;
}
