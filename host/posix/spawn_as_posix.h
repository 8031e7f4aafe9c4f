// Starting a program as an account in full, for a root process whose thread
// impersonates that account: the child takes on the account's user, group and
// supplementary groups (real, effective and saved) before it enters its working
// directory and loads the program, so nothing of it runs with root's rights.
// Thread safety: may be called from any thread; acts on the calling thread's signal
// mask only for the moment of the fork.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/account.h"

namespace host {

// Starts `words` (the program first: a host path, or a bare name searched on PATH when
// `searchPath`) as `account`, in host directory `directory` (empty: the caller's), with
// the caller's environment and the standard streams on the null device. 0 with the
// child's number in `pid` once the program runs; the caller waits for it. Otherwise the
// error number of the step that failed (switching the ids, entering the directory,
// loading the program), and nothing of the program has run.
[[nodiscard]] int spawnAs(const Account& account, std::vector<std::string>& words, bool searchPath,
                          const std::string& directory, pid_t& pid);

}  // namespace host
