// Checks of the Win32 platform behind the platform headers, with real parts:
// a console screen buffer, pipes, loopback sockets, threads. Run as
// `plateforme_test CASE`, one process per case.
// Windows' COORD is not the console interface's (see console.cpp).
// clang-format off
#define COORD WIN32_COORD
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#undef COORD
// clang-format on

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/network.h"
#include "platform/operator_input.h"
#include "platform/settings.h"
#include "platform/text_output.h"
#include "platform/threads.h"
#include "platform/win32/essais/essais.h"

namespace {

// --- settings: the environment first, else lanquet5.ini beside the program --

std::string dossier_du_programme() {
    char chemin[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, chemin, sizeof chemin);
    std::string p(chemin, n);
    return p.substr(0, p.find_last_of("\\/") + 1);
}

void reglages() {
    const std::string ini = dossier_du_programme() + "lanquet5.ini";
    // Saved by Notepad: a byte order mark and CR LF line ends.
    const char texte[] =
        "\xEF\xBB\xBF# a comment = not a setting\r\n"
        "; another = neither\r\n"
        "\r\n"
        "   \t\r\n"
        "  LANQUET5_COM1 \t=  COM7  \r\n"
        "lanquet5_com2=\\\\.\\COM12\r\n"
        "LANQUET5_PORT=2345\r\n"
        "LANQUET5_TICK_OFFSET = 12x\r\n"
        "sans egal\r\n"
        "LANQUET5_CONSOLE=\r\n"
        "DOUBLE=premier\r\n"
        "DOUBLE=second\r\n"
        "ENV_ET_FICHIER=du fichier\r\n"
        "AVEC_EGAL=a=b\r\n"
        "NOMBRE_TROP_GRAND=70000\n"
        "SIGNE=-1\n"
        "=sans nom\n"
        "DERNIERE=sans fin de ligne";
    HANDLE f = CreateFileA(ini.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    VERIFIE(f != INVALID_HANDLE_VALUE);
    DWORD ecrits = 0;
    WriteFile(f, texte, sizeof texte - 1, &ecrits, nullptr);
    CloseHandle(f);
    SetEnvironmentVariableA("ENV_ET_FICHIER", nullptr);
    _putenv("ENV_ET_FICHIER=de l'environnement");
    _putenv("LANQUET5_PORT=");  // empty: as if unset

    struct Cas {
        const char* nom;
        const char* attendu;
    };
    const Cas textes[] = {
        {"LANQUET5_COM1", "COM7"},      {"LANQUET5_COM2", "\\\\.\\COM12"},
        {"LANQUET5_CONSOLE", "defaut"},  // empty value: the default
        {"DOUBLE", "second"},           {"ENV_ET_FICHIER", "de l'environnement"},
        {"AVEC_EGAL", "a=b"},           {"DERNIERE", "sans fin de ligne"},
        {"sans egal", "defaut"},        {"# a comment", "defaut"},
        {"; another", "defaut"},        {"ABSENT", "defaut"},
    };
    for (const Cas& c : textes) {
        const char* v = setting_text(c.nom, "defaut");
        if (std::strcmp(v, c.attendu) != 0) {
            std::fprintf(stderr, "%s: [%s], attendu [%s]\n", c.nom, v, c.attendu);
            ++essais::echecs;
        }
    }
    VERIFIE(setting_number("LANQUET5_PORT", 65535, 2000) == 2345);
    VERIFIE(setting_number("LANQUET5_TICK_OFFSET", 0xFFFFFFFFul, 7) == 7);
    VERIFIE(setting_number("NOMBRE_TROP_GRAND", 65535, 2000) == 2000);
    VERIFIE(setting_number("SIGNE", 65535, 2000) == 2000);
    VERIFIE(setting_number("ABSENT", 65535, 2000) == 2000);
    DeleteFileA(ini.c_str());
}

// The program in a folder whose name has a letter outside the ANSI code page
// (a user's name under C:\\Users): its settings file is read all the same.
void reglages_dossier_unicode() {
    wchar_t programme[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, programme, MAX_PATH);
    std::wstring dossier(programme, n);
    dossier = dossier.substr(0, dossier.find_last_of(L"\\/") + 1) + L"\u00c9l\u00e8ve \u03a9\\";
    CreateDirectoryW(dossier.c_str(), nullptr);
    const std::wstring copie = dossier + L"plateforme_test.exe";
    VERIFIE(CopyFileW(programme, copie.c_str(), FALSE));
    const std::wstring ini = dossier + L"lanquet5.ini";
    HANDLE f = CreateFileW(ini.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const char texte[] = "LANQUET5_COM1=COM9\r\n";
    DWORD ecrits = 0;
    WriteFile(f, texte, sizeof texte - 1, &ecrits, nullptr);
    CloseHandle(f);
    std::wstring ligne = L"\"" + copie + L"\" reglages-enfant";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    VERIFIE(CreateProcessW(nullptr, ligne.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    VERIFIE(code == 0);
    DeleteFileW(ini.c_str());
    DeleteFileW(copie.c_str());
    RemoveDirectoryW(dossier.c_str());
}

void reglages_enfant() { VERIFIE(std::strcmp(setting_text("LANQUET5_COM1", "defaut"), "COM9") == 0); }

// --- the console: texts converted from their code page ----------------------

// A screen buffer of a console of our own, made the active one, so that
// CONOUT$ opens it and it can be read back.
HANDLE console_neuve() {
    HANDLE b = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (b == INVALID_HANDLE_VALUE) {
        AllocConsole();
        b = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CONSOLE_TEXTMODE_BUFFER, nullptr);
    }
    VERIFIE(b != INVALID_HANDLE_VALUE);
    VERIFIE(SetConsoleActiveScreenBuffer(b));
    return b;
}

std::wstring lu(HANDLE b, short x, short y, DWORD n) {
    std::wstring t(n, L'\0');
    DWORD lus = 0;
    ReadConsoleOutputCharacterW(b, t.data(), n, _COORD{x, y}, &lus);
    t.resize(lus);
    return t;
}

WORD attribut_lu(HANDLE b, short x, short y) {
    WORD a = 0;
    DWORD lus = 0;
    ReadConsoleOutputAttribute(b, &a, 1, _COORD{x, y}, &lus);
    return a;
}

// The case again in a child process given a console of its own, with no
// window (under CTest the output is a pipe and there is no console); its
// exit code.
DWORD dans_une_console(const char* cas) {
    char programme[MAX_PATH];
    GetModuleFileNameA(nullptr, programme, sizeof programme);
    std::string ligne = std::string("\"") + programme + "\" " + cas;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, ligne.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "CreateProcess: %lu\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

void console() {
    HANDLE b = console_neuve();
    // A click in the window must not freeze the writers: no mouse selection
    // while we run, and the console's own mode back afterwards.
    HANDLE entree = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, entree);
    DWORD mode = 0;
    VERIFIE(SetConsoleMode(entree, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                                       ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS));
    const int h = console_open(console_default_device());
    VERIFIE(h != INVALID_CONSOLE);
    VERIFIE(GetConsoleMode(entree, &mode) && (mode & ENABLE_QUICK_EDIT_MODE) == 0 && (mode & ENABLE_LINE_INPUT));
    clrscr();
    struct Cas {
        uint16_t attribut;
        const char* octets;
        const wchar_t* attendu;
        int n = -1;  // strlen when -1
    };
    // The banner, drawn white on black here, is in code page 850, the rest in
    // Windows-1252: the same byte is a different letter in each.
    const Cas cas[] = {
        {0x0F,
         "limit\x82"
         "e \x85 20, Arr\x88ter",
         L"limitée à 20, Arrêter"},
        {0x0F, "\xE9\xB0", L"Ú░"},
        {0x0E, "d\xE9marrer n\xB0 1", L"démarrer n° 1"},
        {0x0C, "probl\xE8me", L"problème"},
        {0xFC, "occup\xE9 \x80", L"occupé €"},
        // Control bytes the console would not act on show as blanks.
        {0x0E,
         "a\x01"
         "b\x1B"
         "c\x7F"
         "d",
         L"a b c d"},
        {0x0E, "e\0f", L"e f", 3},
    };
    short y = 2;
    for (const Cas& c : cas) {
        const int n = c.n >= 0 ? c.n : static_cast<int>(std::strlen(c.octets));
        const CodePage page = c.attribut == 0x0F ? CodePage::Oem850 : CodePage::Ansi1252;
        console_write_at(h, c.attribut, COORD{5, y}, c.octets, n, page);
        const std::wstring vu = lu(b, 5, y, static_cast<DWORD>(std::wcslen(c.attendu)));
        if (vu != c.attendu) {
            std::fprintf(stderr, "rang %d: %ls, attendu %ls\n", y, vu.c_str(), c.attendu);
            ++essais::echecs;
        }
        VERIFIE(attribut_lu(b, 5, y) == c.attribut);
        ++y;
    }
    // Standard output on the console lands at the cursor in the attribute
    // set last, converted as the texts other than the banner are.
    SetStdHandle(STD_OUTPUT_HANDLE, b);
    console_set_attribute(h, 0x2E);
    gotoxy(3, 15);
    out_printf("d\xE9j\xE0 %d", 5);
    VERIFIE(lu(b, 2, 14, 6) == L"déjà 5");
    VERIFIE(attribut_lu(b, 2, 14) == 0x2E);
    // clrscr blanks every cell in the console's own colours and puts the cursor
    // top-left; the attribute set last stays for what follows.
    clrscr();
    VERIFIE(lu(b, 5, 2, 10) == L"          ");
    CONSOLE_SCREEN_BUFFER_INFO info;
    GetConsoleScreenBufferInfo(b, &info);
    VERIFIE(info.dwCursorPosition.X == 0 && info.dwCursorPosition.Y == 0);
    VERIFIE(info.wAttributes == 0x2E);
    console_restore();
    GetConsoleScreenBufferInfo(b, &info);
    VERIFIE(info.wAttributes != 0x2E);
    VERIFIE(GetConsoleMode(entree, &mode) && (mode & ENABLE_QUICK_EDIT_MODE));
    // Given back, the console takes nothing more, whichever thread still
    // writes: the band's colours must not come back after the end.
    const WORD rendu = info.wAttributes;
    std::thread([h] {
        console_set_attribute(h, 0x2E);
        console_write_at(h, 0x2E, COORD{0, 20}, "tard", 4, CodePage::Ansi1252);
        out_printf("tard");
        clrscr();
    }).join();
    GetConsoleScreenBufferInfo(b, &info);
    VERIFIE(info.wAttributes == rendu);
    VERIFIE(lu(b, 0, 20, 4) != L"tard" && lu(b, 0, 0, 4) != L"tard");
    VERIFIE(lu(b, 2, 14, 6) == L"      ");
}

// Standard output to a pipe: the bytes as they are, for a program that
// reads them.
void sortie_tube() {
    HANDLE r, w;
    VERIFIE(CreatePipe(&r, &w, nullptr, 0));
    SetStdHandle(STD_OUTPUT_HANDLE, w);
    SetStdHandle(STD_ERROR_HANDLE, w);
    out_printf("d\xE9marrer n\xB0 %d\n", 7);
    err_printf("\x01probl\xE8me\n");
    out_puts("fin");
    CloseHandle(w);
    char lu_[128];
    DWORD n = 0, total = 0;
    while (ReadFile(r, lu_ + total, sizeof lu_ - total, &n, nullptr) && n > 0) total += n;
    const char attendu[] = "d\xE9marrer n\xB0 7\n\x01probl\xE8me\nfin\n";
    VERIFIE(total == sizeof attendu - 1 && std::memcmp(lu_, attendu, total) == 0);
}

// A pipe nobody drains: the thread that never waits on output writes what
// fits and goes on; another gives up after a while, and from then on drops
// its texts at once until the pipe takes bytes again.
uint32_t ecrit_sans_attendre(void*) {
    output_never_waits();
    for (int i = 0; i < 200; ++i) out_printf("%0100d", i);
    return 0;
}

void tube_bloque() {
    HANDLE r, w;
    VERIFIE(CreatePipe(&r, &w, nullptr, 4096));
    SetStdHandle(STD_OUTPUT_HANDLE, w);
    NativeThread* t = thread_create(ecrit_sans_attendre, nullptr);
    VERIFIE(t != nullptr);
    thread_join(t);  // a hang here is the fault
    DWORD dispo = 0;
    VERIFIE(PeekNamedPipe(r, nullptr, 0, nullptr, &dispo, nullptr));
    VERIFIE(dispo > 0 && dispo < 200 * 100);
    out_printf("%05000d", 1);  // gives up after its wait
    out_printf("%05000d", 2);  // at once
    // Drained, the pipe takes texts again.
    static char vide[65536];
    DWORD lus = 0;
    while (PeekNamedPipe(r, nullptr, 0, nullptr, &dispo, nullptr) && dispo > 0)
        ReadFile(r, vide, dispo < sizeof vide ? dispo : sizeof vide, &lus, nullptr);
    out_printf("encore");
    char fin[16] = {};
    VERIFIE(ReadFile(r, fin, 6, &lus, nullptr) && lus == 6 && std::memcmp(fin, "encore", 6) == 0);
}

// --- Ctrl-C: the orderly stop once serving, the end at once before ----------

uint32_t appuie_ctrl_c(void*) {
    Sleep(200);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    return 0;
}

void ctrl_c(bool servant) {
    // An input that never comes: only the stop can end the waits.
    HANDLE r, w;
    VERIFIE(CreatePipe(&r, &w, nullptr, 0));
    SetStdHandle(STD_INPUT_HANDLE, r);
    SetConsoleCtrlHandler(nullptr, FALSE);
    signals_install();
    if (!servant) {
        thread_join(thread_create(appuie_ctrl_c, nullptr));
        Sleep(10000);
        std::fprintf(stderr, "toujours en vie apres Ctrl-C\n");
        ++essais::echecs;
        return;
    }
    signals_serving();
    char ligne[16];
    int len = 0;
    NativeThread* t = thread_create(appuie_ctrl_c, nullptr);
    VERIFIE(read_operator_line(ligne, sizeof ligne, &len) == InputResult::Stop);
    thread_join(t);
    // Once taken and forgotten, the next one ends the next wait.
    stop_rearm();
    t = thread_create(appuie_ctrl_c, nullptr);
    VERIFIE(wait_for_enter() == InputResult::Stop);
    thread_join(t);
    VERIFIE(!input_at_end());
    CloseHandle(w);
}

// --- the network ---------------------------------------------------------------

const SendPolicy politique{16 * 1024, 10000, 5, 1, 3};

unsigned short port_de(int s) {
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

SOCKET appelle(unsigned short port) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    VERIFIE(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    return c;
}

struct Accepte {
    int s;
    int resultat = 0;
};

uint32_t accepte_un(void* p) {
    auto* a = static_cast<Accepte*>(p);
    a->resultat = sock_accept(a->s, politique);
    return 0;
}

// Waits, up to a generous deadline, for cond to hold.
template <class F>
bool avant_echeance(F cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        Sleep(10);
    }
    return false;
}

void reseau() {
    VERIFIE(net_start() == 0);
    const int s = sock_stream();
    VERIFIE(s >= 0);
    VERIFIE(sock_bind_any(s, 0) == 0);
    VERIFIE(sock_listen(s, 512) == 0);
    const unsigned short port = port_de(s);

    // Another listener on the same port is refused, as on Linux: the port
    // is in use.
    const int autre = sock_stream();
    VERIFIE(sock_bind_any(autre, port) == -1 && net_last_error() == WSAEADDRINUSE);
    sock_close(autre);

    // A caller that reset while queued is passed over: the next one is
    // handed out. Its reset is through before the next caller's connect
    // returns, on loopback.
    SOCKET parti = appelle(port);
    linger net{1, 0};
    setsockopt(parti, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&net), sizeof net);
    closesocket(parti);
    SOCKET suivant = appelle(port);
    const int premier = sock_accept(s, politique);
    VERIFIE(premier >= 0);
    sockaddr_in pair{}, local{};
    int lg = sizeof pair;
    getpeername(static_cast<SOCKET>(premier), reinterpret_cast<sockaddr*>(&pair), &lg);
    lg = sizeof local;
    getsockname(suivant, reinterpret_cast<sockaddr*>(&local), &lg);
    VERIFIE(pair.sin_port == local.sin_port);
    sock_close(premier);
    closesocket(suivant);

    // A caller is accepted; one that never reads fills its buffers, and then
    // a send fails at once rather than wait.
    SOCKET lent = appelle(port);
    const int c = sock_accept(s, politique);
    VERIFIE(c >= 0);
    static char bloc[4096];
    int envois = 0, r = 0;
    while (envois < 100000 && (r = sock_send(c, bloc, sizeof bloc)) > 0) ++envois;
    VERIFIE(r == -1 && net_last_error() == WSAEWOULDBLOCK);
    VERIFIE(envois < 100000);
    VERIFIE(!sock_failed(c));

    // A caller that only stopped sending has not failed; one that reset has.
    shutdown(lent, SD_SEND);
    Sleep(100);
    VERIFIE(!sock_failed(c));
    linger dur{1, 0};
    setsockopt(lent, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&dur), sizeof dur);
    closesocket(lent);
    VERIFIE(avant_echeance([&] { return sock_failed(c); }));
    VERIFIE(net_last_error() != 0);
    sock_close(c);

    // A thread waiting in sock_accept gives up when the socket is shut down.
    Accepte a{s};
    NativeThread* t = thread_create(accepte_un, &a);
    VERIFIE(t != nullptr);
    Sleep(100);
    sock_shutdown(s);
    thread_join(t);
    VERIFIE(a.resultat == INVALID_SOCK);

    // The server's side closed a connection first, so its port has one in
    // TIME_WAIT: a restart binds at once all the same.
    sock_close(s);
    const int s2 = sock_stream();
    VERIFIE(sock_bind_any(s2, port) == 0);
    sock_close(s2);

    char nom[256];
    host_name(nom, sizeof nom);
    VERIFIE(nom[0] != '\0');
    net_stop();
}

// --- threads and the stop event --------------------------------------------------

struct Fil : TThread {
    StopEvent* arret;
    uint32_t Run() override { return arret->wait_for(600000) ? 42 : 1; }
};

uint32_t rend(void* p) { return *static_cast<uint32_t*>(p); }

void fils() {
    StopEvent arret;
    VERIFIE(!arret.is_set());
    VERIFIE(!arret.wait_for(1));
    Fil f;
    f.arret = &arret;
    VERIFIE(f.WaitForExit(0));  // not started yet
    VERIFIE(f.Start());
    VERIFIE(!f.WaitForExit(50));
    arret.set();
    VERIFIE(f.WaitForExit(TThread::Forever));
    VERIFIE(f.ExitCode() == 42);
    // Manual reset: it stays set for every later wait.
    VERIFIE(arret.is_set() && arret.wait_for(0) && arret.wait_for(600000));
    uint32_t code = 7;
    NativeThread* t = thread_create(rend, &code);
    VERIFIE(t != nullptr);
    thread_set_time_critical(t);
    VERIFIE(thread_join(t) == 7);
    tick_set_test_offset(0xFFFFFFFFu - tick_count() + 1);
    VERIFIE(tick_count() < 1000u);  // wrapped
}

// --- the operator's lines from a pipe ----------------------------------------

void operateur() {
    HANDLE r, w;
    VERIFIE(CreatePipe(&r, &w, nullptr, 0));
    SetStdHandle(STD_INPUT_HANDLE, r);
    signals_install();
    const std::string longue(700, 'x');
    const std::string texte = "abc\r\n" + longue + "\nFin\n\n" + "derni\xE8re";
    DWORD n = 0;
    WriteFile(w, texte.data(), static_cast<DWORD>(texte.size()), &n, nullptr);
    CloseHandle(w);
    char ligne[500];
    int len = -1;
    struct Attendu {
        InputResult r;
        std::string texte;
    };
    const Attendu attendus[] = {
        {InputResult::Line, "abc"},         {InputResult::Line, std::string(499, 'x')},  // cut, the rest thrown away
        {InputResult::Line, "Fin"},         {InputResult::Line, ""},
        {InputResult::Line, "derni\xE8re"},  // a last line without its end
        {InputResult::EndOfInput, ""},
    };
    for (const Attendu& a : attendus) {
        const InputResult got = read_operator_line(ligne, sizeof ligne, &len);
        VERIFIE(got == a.r);
        VERIFIE(len == static_cast<int>(a.texte.size()) && std::string(ligne, len) == a.texte);
    }
    VERIFIE(input_at_end());
    VERIFIE(wait_for_enter() == InputResult::EndOfInput);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cas = argc > 1 ? argv[1] : "";
    if (cas == "reglages")
        reglages();
    else if (cas == "reglages_dossier_unicode")
        reglages_dossier_unicode();
    else if (cas == "reglages-enfant")
        reglages_enfant();
    else if (cas == "console")
        VERIFIE(dans_une_console("console-enfant") == 0);
    else if (cas == "console-enfant")
        console();
    else if (cas == "ctrl_c")
        VERIFIE(dans_une_console("ctrl_c-enfant") == 0);
    else if (cas == "ctrl_c-enfant")
        ctrl_c(true);
    else if (cas == "ctrl_c_au_demarrage")
        VERIFIE(dans_une_console("ctrl_c_au_demarrage-enfant") == STATUS_CONTROL_C_EXIT);
    else if (cas == "ctrl_c_au_demarrage-enfant")
        ctrl_c(false);
    else if (cas == "sortie_tube")
        sortie_tube();
    else if (cas == "tube_bloque")
        tube_bloque();
    else if (cas == "reseau")
        reseau();
    else if (cas == "fils")
        fils();
    else if (cas == "operateur")
        operateur();
    else {
        std::fprintf(stderr, "cas inconnu: %s\n", cas.c_str());
        return 2;
    }
    if (essais::echecs) std::fprintf(stderr, "%s: %d echec(s)\n", cas.c_str(), essais::echecs);
    return essais::echecs ? 1 : 0;
}
