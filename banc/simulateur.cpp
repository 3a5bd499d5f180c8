#include "banc/simulateur.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "banc/attente.h"
#include "banc/processus.h"

namespace {

constexpr auto start_deadline = std::chrono::seconds(10);
constexpr double stop_deadline_s = 10;
// The server raises its own priority where it may (as root, in CI): to nice
// -10, its measurement thread to real time. The interface it stands for is
// hardware and answers at once; at an ordinary priority the simulator could
// wait behind a loaded machine's servers past the half second the
// identification probe allows, and the server would start without it. It is
// real time too, as the measurement thread is: a hardware line does not hold
// back the byte after a reply for a millisecond or more because the machine
// is busy, and the server looks for such a byte for two characters' time.
constexpr int priorite_de_l_interface = -10;
constexpr int priorite_temps_reel = 1;

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Simulateur::~Simulateur() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string Simulateur::record_file() const { return dir_ + "/record.bin"; }
std::string Simulateur::log_file() const { return dir_ + "/replies.log"; }

bool Simulateur::start(const std::string& binary, const std::vector<std::string>& args) {
    if (pid_ > 0) return false;
    if (dir_.empty()) {
        std::error_code ec;
        std::string tmpl = (std::filesystem::temp_directory_path(ec) / "simulateur.XXXXXX").string();
        if (ec || !mkdtemp(tmpl.data())) return false;
        dir_ = tmpl;
    }
    // A second start in the same object begins with empty files.
    std::error_code ec;
    std::filesystem::remove(record_file(), ec);
    std::filesystem::remove(log_file(), ec);

    lien_.clear();
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--link") lien_ = args[i + 1];
    Lancement l;
    l.argv = {binary};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    // A link of its own, which goes with the device: a server that lost the
    // device and tries its path again must not find, at the same
    // pseudo-terminal number, another test's simulator started meanwhile.
    if (lien_.empty()) {
        lien_ = dir_ + "/tavix";
        l.argv.insert(l.argv.end(), {"--link", lien_});
    }
    for (const std::string& s : {std::string("--record"), record_file(), std::string("--log"), log_file()})
        l.argv.push_back(s);
    // Descriptors the test left inheritable (a listening socket, the
    // server's end of the line) must not live on in the simulator.
    l.ferme_le_reste = true;
    // It prints the device's path on its standard output once it is ready.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    l.sortie = out[1];
    pid_ = lance(l);
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return false;
    }
    // Without the right to, it keeps the test's priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), priorite_de_l_interface);
    sched_param temps_reel{};
    temps_reel.sched_priority = priorite_temps_reel;
    ::sched_setscheduler(pid_, SCHED_FIFO, &temps_reel);

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + start_deadline;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd = {out[0], POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // it left before printing its path
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    auto nl = line.find('\n');
    if (nl == std::string::npos || nl == 0) {
        stop();
        return false;
    }
    path_ = line.substr(0, nl);
    return true;
}

bool Simulateur::stop() {
    if (pid_ <= 0) return false;
    const int status = arrete_processus(pid_, SIGTERM, stop_deadline_s);
    pid_ = -1;
    return status == 0;
}

bool Simulateur::debranche() {
    if (pid_ <= 0 || lien_.empty()) return false;
    ::kill(pid_, SIGUSR2);
    std::error_code ec;
    return attend([&] { return !std::filesystem::is_symlink(lien_, ec); });
}

bool Simulateur::rebranche() {
    if (pid_ <= 0 || lien_.empty()) return false;
    ::kill(pid_, SIGUSR2);
    std::error_code ec;
    return attend([&] { return std::filesystem::exists(lien_, ec); });
}

std::string Simulateur::received() const {
    std::ifstream f(record_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<Simulateur::Reply> Simulateur::replies() const {
    std::ifstream f(log_file(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Reply> out;
    size_t pos = 0;
    // A line still being written has no newline yet: it waits for next time.
    for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::istringstream line(all.substr(pos, nl - pos));
        Reply r{};
        std::string hex;
        if (!(line >> r.k >> r.t_ns >> hex >> r.request_ns)) continue;
        if (hex == "-") hex.clear();
        bool ok = hex.size() % 2 == 0;
        for (size_t i = 0; ok && i < hex.size(); i += 2) {
            int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
            ok = hi >= 0 && lo >= 0;
            r.bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
        }
        if (ok) out.push_back(std::move(r));
    }
    return out;
}
