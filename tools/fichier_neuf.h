// A new file for a recording, over whichever system calls the system has:
// tools/posix/fichier_neuf.cpp or tools/win32/fichier_neuf.cpp.
#pragma once
#include <cstdio>
#include <string>

// Created only if no file of that name exists, so that no recording is ever
// written over; binary, not inherited by a child. Null with errno set (EEXIST
// when the name is taken).
FILE* cree_fichier_neuf(const std::string& chemin);

// A file-size limit then shows as a failed write, told and ended with a
// status, rather than as a silent death by signal.
void ecritures_sans_signal();

// Until garde_le_fichier(), an interruption (Ctrl-C, a stop signal) removes
// the file before the process ends as the signal would have it: a file that
// holds no packet is no recording, and would only make the same command
// refuse its name next time.
void retire_a_l_interruption(const std::string& chemin);
void garde_le_fichier();
