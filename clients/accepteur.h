// The acceptor thread: takes every connection on the listening socket, admits
// up to 20 clients into the table and turns further callers away.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/threads.h"

// Most clients served at once.
constexpr int32_t limite_appels = 20;

// Connected clients; raised and lowered by the acceptor, lowered by the
// measurement thread when a send fails, every change atomic.
extern std::atomic<int32_t> NbAppel;

class ThreadSocketAccept : public TThread {
public:
    explicit ThreadSocketAccept(int sock) : s(sock) {}
    ~ThreadSocketAccept() override = default;

    // Exit codes of Run.
    static constexpr uint32_t fin_demandee = 0;
    static constexpr uint32_t fin_accept = 0xFFFFFFFFu;  // the listening socket was stopped
    static constexpr uint32_t erreur_accept = 12;

protected:
    uint32_t Run() override;

private:
    const int s;
};
