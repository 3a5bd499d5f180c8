// Runs tavix-sim for an end-to-end test: the simulated interface on a real
// pseudo-terminal, what it received from the server, and what it answered.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

class Simulateur {
public:
    Simulateur() = default;
    Simulateur(const Simulateur&) = delete;
    Simulateur& operator=(const Simulateur&) = delete;
    ~Simulateur();  // stops it if running, removes its files

    // Starts the tavix-sim binary at `binary` with `args`, adding --record and
    // --log, and waits (up to 10 s) until it printed its device path.
    bool start(const std::string& binary, const std::vector<std::string>& args = {});
    const std::string& path() const { return path_; }  // the slave device
    // The link to it (the test's --link, or one of its own), to give the
    // server: it goes when the device goes.
    const std::string& lien() const { return lien_; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then waits for it (SIGKILL after 10 s). True if it exited 0,
    // also when it had already left by itself (--exit-after).
    bool stop();

    // With --link: pulls the device out (SIGUSR2) and waits until its link is
    // gone; plugs a new one in and waits until the link leads to it.
    bool debranche();
    bool rebranche();

    std::string record_file() const;
    std::string log_file() const;
    std::string received() const;  // every byte the server wrote so far

    // One measurement reply sent: its request index, CLOCK_MONOTONIC time of
    // its last byte, its bytes, and when its request had all arrived.
    struct Reply {
        uint32_t k;
        uint64_t t_ns;
        std::vector<unsigned char> bytes;
        uint64_t request_ns;
    };
    std::vector<Reply> replies() const;

private:
    std::string dir_;
    std::string path_;
    std::string lien_;
    pid_t pid_ = -1;
};
