// Temporary files that never outlive the tool: every output is written to a
// temporary file beside its target, named `<target>.tgatool-tmp-XXXXXX`,
// and standard input is kept in one in $TMPDIR. Each is registered the moment
// it is made and removed on every way out the process can see: failure,
// exit, and the signals that end it (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGXFSZ, SIGABRT and the faults), after which the signal is
// raised again so that the exit status tells what happened. Only `kill -9`
// leaves one behind; its name says who left it.
#pragma once

#include <string>

struct TemporarySlot;  // a live temporary file's place in the cleanup registry

// Sets up the removal of temporary files on signals and at exit; main calls
// it before any worker starts, and the first temporary file does it anyway.
// A signal that the parent left ignored (nohup's SIGHUP, a test's SIGXFSZ)
// stays ignored, and one that another part of the process handles (a
// sanitizer's) stays with it.
void installTemporaryCleanup();

// Makes `<folder>/<base>.tgatool-tmp-XXXXXX` (the base cut so that the name
// fits a folder entry) and registers it in slot. Returns the descriptor, or
// -1 with the reason in words.
int createTemporary(const std::string& folder, std::string base, std::string& path,
                    TemporarySlot*& slot, std::string& problem);

// True once a signal is ending the tool: its handler has removed the
// temporary files, and what other threads then find missing is no problem
// to tell.
bool endingBySignal();

// The file of slot is no longer the registry's to remove (it was renamed
// into place, or removed); slot becomes null.
void releaseTemporary(TemporarySlot*& slot);
