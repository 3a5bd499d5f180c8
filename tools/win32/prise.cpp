// Winsock 2 under the client. Error texts are those Linux gives for the same
// failures, so that a script, a test or a teacher's note reads alike on both
// systems; a failure Linux has no word for keeps Windows' own text.
#include "prise.h"

#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string texte_windows(int code) {
    wchar_t* w = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&w), 0, nullptr);
    std::string t;
    if (n > 0) {
        const int k = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        t.resize(static_cast<size_t>(k));
        WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), t.data(), k, nullptr, nullptr);
    }
    LocalFree(w);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '.')) t.pop_back();
    return (t.empty() ? std::string("Windows error") : t) + " (" + std::to_string(code) + ")";
}

std::string texte_erreur(int code) {
    switch (code) {
        case WSAECONNREFUSED: return "Connection refused";
        case WSAETIMEDOUT: return "Connection timed out";
        case WSAECONNRESET: return "Connection reset by peer";
        case WSAECONNABORTED: return "Software caused connection abort";
        case WSAEHOSTUNREACH: return "No route to host";
        case WSAENETUNREACH: return "Network is unreachable";
        case WSAENETDOWN: return "Network is down";
        case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
        case WSAEACCES: return "Permission denied";
        case WSAEMFILE: return "Too many open files";
        case WSAENOBUFS: return "No buffer space available";
        default: return texte_windows(code);
    }
}

// getaddrinfo's failures, in the words of glibc's gai_strerror.
std::string texte_nom(int code) {
    switch (code) {
        case WSAHOST_NOT_FOUND: return "Name or service not known";
        case WSATRY_AGAIN: return "Temporary failure in name resolution";
        case WSANO_RECOVERY: return "Non-recoverable failure in name resolution";
        case WSANO_DATA: return "No address associated with hostname";
        default: return texte_windows(code);
    }
}

bool demarre_winsock(std::string& raison) {
    static const int erreur = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d);
    }();
    if (erreur != 0) raison = texte_windows(erreur);
    return erreur == 0;
}

UINT page_de_code_d_origine = 0;

void rend_la_page_de_code() { SetConsoleOutputCP(page_de_code_d_origine); }

// Waits until s is writable (connected) or has failed, at most timeout_ms:
// 0 when connected, else the error.
int attend_connexion(SOCKET s, int timeout_ms) {
    fd_set ecriture, echec;
    FD_ZERO(&ecriture);
    FD_ZERO(&echec);
    FD_SET(s, &ecriture);
    FD_SET(s, &echec);
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int r = select(0, nullptr, &ecriture, &echec, &t);
    if (r == 0) return WSAETIMEDOUT;
    if (r < 0) return WSAGetLastError();
    int soerr = 0;
    int len = sizeof soerr;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    // A refused connect is told through the exception set, with SO_ERROR
    // set; an empty SO_ERROR there still is no connection.
    if (soerr == 0 && FD_ISSET(s, &echec)) soerr = WSAECONNREFUSED;
    return soerr;
}

// Then lets the default handler end the process.
BOOL WINAPI rend_la_page_au_signal(DWORD) {
    rend_la_page_de_code();
    return FALSE;
}

}  // namespace

void prepare_sorties() {
    // The C runtime's text mode would make each "\n" a "\r\n": a CSV or a
    // log would differ from the one Linux writes.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The busy text comes decoded to UTF-8; a console shows it as such only
    // in code page 65001. The console is shared with the command prompt
    // that started the client, so its page is given back at the end.
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ||
        GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        page_de_code_d_origine = GetConsoleOutputCP();
        if (page_de_code_d_origine != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
            std::atexit(rend_la_page_de_code);
            // Ctrl-C, the usual end of a reading, ends the process without
            // its atexit functions: the page is given back there too.
            SetConsoleCtrlHandler(rend_la_page_au_signal, TRUE);
        }
    }
}

bool Prise::connecte(const std::string& hote, const std::string& port, int timeout_ms, std::string& raison,
                     bool& hote_inconnu) {
    ferme();
    raison.clear();
    hote_inconnu = false;
    if (!demarre_winsock(raison)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* liste = nullptr;
    const int g = getaddrinfo(hote.c_str(), port.c_str(), &hints, &liste);
    if (g != 0) {
        hote_inconnu = true;
        raison = texte_nom(g);
        return false;
    }
    int err = WSAECONNREFUSED;
    SOCKET s = INVALID_SOCKET;
    for (addrinfo* a = liste; a && s == INVALID_SOCKET; a = a->ai_next) {
        // Not inherited: the client starts no program, but a socket handle
        // left in one would keep the connection open after the client ends.
        s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            err = WSAGetLastError();
            continue;
        }
        u_long non_bloquant = 1;
        ioctlsocket(s, FIONBIO, &non_bloquant);
        int e = 0;
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            e = WSAGetLastError();
            if (e == WSAEWOULDBLOCK) e = attend_connexion(s, timeout_ms);
        }
        if (e != 0) {
            err = e;
            closesocket(s);
            s = INVALID_SOCKET;
            continue;
        }
        u_long bloquant = 0;
        ioctlsocket(s, FIONBIO, &bloquant);
    }
    freeaddrinfo(liste);
    if (s == INVALID_SOCKET) {
        raison = texte_erreur(err);
        return false;
    }
    poignee_ = static_cast<std::intptr_t>(s);
    return true;
}

Reception Prise::recoit(void* buf, size_t n, int attente_ms, size_t& recu, std::string& erreur) {
    const SOCKET s = static_cast<SOCKET>(poignee_);
    recu = 0;
    erreur.clear();
    if (attente_ms >= 0) {
        fd_set lecture;
        FD_ZERO(&lecture);
        FD_SET(s, &lecture);
        timeval t{attente_ms / 1000, (attente_ms % 1000) * 1000};
        const int r = select(0, &lecture, nullptr, nullptr, &t);
        if (r == 0) return Reception::delai_passe;
        if (r < 0) {
            erreur = texte_erreur(WSAGetLastError());
            return Reception::erreur;
        }
    }
    const int k = recv(s, static_cast<char*>(buf), static_cast<int>(n < 65536 ? n : 65536), 0);
    if (k > 0) {
        recu = static_cast<size_t>(k);
        return Reception::donnees;
    }
    if (k == 0) return Reception::fin;
    const int e = WSAGetLastError();
    if (e == WSAECONNRESET) return Reception::remise_a_zero;
    erreur = texte_erreur(e);
    return Reception::erreur;
}

void Prise::ferme() {
    if (poignee_ != -1) closesocket(static_cast<SOCKET>(poignee_));
    poignee_ = -1;
}
