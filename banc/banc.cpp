/*
 * Drives one end-to-end run. demarre starts the simulator, picks a free port and launches the
 * server with the simulator's line as COM1, a COM2 that cannot open, and that port in its
 * environment. pret and attend_statut then read the server's screen model on row 22 from column
 * 50, and arrete ends the server through the operator's closing dialogue. demarre must come first:
 * the others assume both processes run.
 */
#include "banc/banc.h"

#include <unistd.h>

#include <algorithm>

bool Banc::demarre(const std::vector<std::string>& args, const std::vector<std::string>& sim_args,
                   std::vector<std::pair<std::string, std::string>> env, bool stdin_null) {
    if (!sim.start(chemin_simulateur(), sim_args)) return false;
    port = port_libre();
    std::vector<std::pair<std::string, std::string>> tout{
        {"LANQUET5_COM1", sim.lien()}, {"LANQUET5_COM2", "/nonexistent/com2"}, {"LANQUET5_PORT", std::to_string(port)}};
    // The caller's pairs come after the defaults, and lance drops an earlier variable of the same
    // name before setting a later one, so a caller can override LANQUET5_COM2 or any other
    // default.
    for (auto& e : env) tout.push_back(std::move(e));
    // A copy, so that `options` itself never keeps the args or env of a run.
    Serveur::Options o = options;
    o.args = args;
    o.env = tout;
    o.stdin_null = stdin_null;
    return serveur.start(o);
}

bool Banc::pret(double timeout_s) {
    return serveur.attend_ecran(
        [](const TerminalModel& e) {
            // Ready when the 16 columns from 50 on row 22 read exactly "appels en cours " and row
            // 23 begins with TAVIX.
            return e.text(50, 22, 16) == "appels en cours " && e.row(23).rfind("TAVIX", 0) == 0;
        },
        timeout_s);
}

int Banc::arrete() {
    serveur.tape("fin\n");
    serveur.attend_sortie("c'est fini, valider");
    serveur.tape("\n");
    return serveur.attend_fin();
}

bool Banc::attend_statut(int n, double timeout_s) {
    // The width the server pads the text to: what lies beyond is not its own
    // (plain output may land there, wherever the cursor was left).
    std::string attendu = "appels en cours " + std::to_string(n);
    // For n = 3 the text is 17 characters and gets one blank, so a stale "appels en cours 12" no
    // longer matches; for n = 12 it is already 18 long and is compared as is.
    attendu.resize(std::max<size_t>(attendu.size(), 18), ' ');
    return serveur.attend_ecran(
        [&](const TerminalModel& e) { return e.text(50, 22, static_cast<int>(attendu.size())) == attendu; }, timeout_s);
}

std::string Banc::statut() { return serveur.ecran().text(50, 22, 20); }

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    // Each search resumes one past the start of the last match, so overlapping matches count: "aa"
    // stands twice in "aaa". An empty `what` counts s.size() + 1.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

std::string nom_machine() {
    char h[256] = "";
    ::gethostname(h, sizeof h);
    // A truncated name may lack its terminator, so the last byte is forced to one.
    h[sizeof h - 1] = '\0';
    return h;
}
