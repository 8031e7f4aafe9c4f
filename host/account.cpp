// The record of whom each thread impersonates, and the scopes built on it.
#include "host/account.h"

#include <cstdlib>
#include <utility>

namespace host {
namespace {

thread_local std::optional<Account> impersonated;

// Taking a user's rights back up after the service's own must not fail quietly: the
// thread would go on with the service's rights on the user's behalf.
void impersonateOrEnd(const Account& account) {
    if (impersonate(account) != 0) {
        std::abort();
    }
}

}  // namespace

int impersonate(const Account& account) {
    const int result = detail::impersonateThread(account);
    if (result == 0) {
        impersonated = account;
    } else {
        impersonated.reset();
    }
    return result;
}

int revertToSelf() {
    impersonated.reset();
    return detail::revertThread();
}

const Account* impersonatedAccount() {
    return impersonated ? &*impersonated : nullptr;
}

ServiceIdentity::ServiceIdentity() {
    if (impersonated) {
        suspended_ = std::move(impersonated);
        if (revertToSelf() != 0) {
            // Rights half taken back are no rights to work on the service's state with.
            std::abort();
        }
    }
}

ServiceIdentity::~ServiceIdentity() {
    if (suspended_) {
        impersonateOrEnd(*suspended_);
    }
}

Impersonation::Impersonation(const Account& account) : previous_(impersonated) {
    ok_ = impersonate(account) == 0;
}

Impersonation::~Impersonation() {
    if (previous_) {
        impersonateOrEnd(*previous_);
    } else if (revertToSelf() != 0) {
        std::abort();
    }
}

}  // namespace host
