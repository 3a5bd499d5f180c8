#include "platform/holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// The program's name as the kernel keeps it (15 characters at most).
bool name_of(int pid, Holder& h) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    const bool ok = std::fgets(h.name, sizeof h.name, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    h.name[std::strcspn(h.name, "\n")] = '\0';
    h.pid = pid;
    return true;
}

// Calls found(pid, fd path) for each descriptor of every process whose
// descriptors we may read, until it returns true. Ours among them: what we
// were refused, we do not hold ourselves.
bool each_descriptor(const std::function<bool(int, const char*)>& found) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool done = false;
    while (!done) {
        const dirent* p = ::readdir(proc);
        if (p == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        char dir[64];
        std::snprintf(dir, sizeof dir, "/proc/%ld/fd", pid);
        DIR* fds = ::opendir(dir);
        if (fds == nullptr) continue;
        while (!done) {
            const dirent* f = ::readdir(fds);
            if (f == nullptr) break;
            if (f->d_name[0] == '.') continue;
            char path[320];
            std::snprintf(path, sizeof path, "%s/%s", dir, f->d_name);
            done = found(static_cast<int>(pid), path);
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return done;
}

// The process that holds a whole-file lock on that inode: whoever took the
// line for its own, which beats any other program that merely has it open.
int lock_holder(dev_t dev, ino_t ino) {
    FILE* f = std::fopen("/proc/locks", "re");
    if (f == nullptr) return -1;
    char line[256];
    int holder = -1;
    while (holder < 0 && std::fgets(line, sizeof line, f) != nullptr) {
        char kind[16];
        unsigned maj = 0, min = 0;
        unsigned long inode = 0;
        int pid = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters' lines
        // carry a "->" and are not holders.
        if (std::strstr(line, "->") != nullptr) continue;
        if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &maj, &min, &inode) != 5) continue;
        if (maj == major(dev) && min == minor(dev) && inode == ino) holder = pid;
    }
    std::fclose(f);
    return holder;
}

// The inode of a socket listening on the port, from the kernel's table of
// TCP sockets; 0 when there is none.
unsigned long listening_inode(const char* table, unsigned short port) {
    FILE* f = std::fopen(table, "re");
    if (f == nullptr) return 0;
    char line[512];
    unsigned long found = 0;
    while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        char local[64];
        unsigned state = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, "%*d: %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) continue;
        const char* colon = std::strrchr(local, ':');
        if (colon == nullptr || state != 0x0A || inode == 0) continue;
        if (std::strtoul(colon + 1, nullptr, 16) == port) found = inode;
    }
    std::fclose(f);
    return found;
}

}  // namespace

bool serial_device_holder(const char* path, Holder& h) {
    struct stat line;
    if (::stat(path, &line) != 0 || !S_ISCHR(line.st_mode)) return false;
    const int locker = lock_holder(line.st_dev, line.st_ino);
    if (locker > 0 && name_of(locker, h)) return true;
    return each_descriptor([&](int pid, const char* fd) {
        struct stat s;
        return ::stat(fd, &s) == 0 && S_ISCHR(s.st_mode) && s.st_rdev == line.st_rdev && name_of(pid, h);
    });
}

bool tcp_port_holder(unsigned short port, Holder& h) {
    unsigned long inode = listening_inode("/proc/net/tcp", port);
    if (inode == 0) inode = listening_inode("/proc/net/tcp6", port);
    if (inode == 0) return false;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    return each_descriptor([&](int pid, const char* fd) {
        char target[64];
        const ssize_t n = ::readlink(fd, target, sizeof target - 1);
        if (n <= 0) return false;
        target[n] = '\0';
        return std::strcmp(target, wanted) == 0 && name_of(pid, h);
    });
}
