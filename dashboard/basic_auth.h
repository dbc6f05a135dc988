#pragma once
// The dashboard's login: HTTP Basic authentication against bcrypt hashes (a web configuration's
// basic_auth_users), checked with crypt(3) of libxcrypt. A bcrypt check costs tens of
// milliseconds by design, so a login that passed is remembered (by a digest of the name,
// password and hash, never the password) and at most a few checks run at once: a browser
// refreshing every few seconds costs one check, and a flood of wrong passwords costs the
// server no more than those few.

#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>

namespace kestrane::station {

class BasicAuth {
public:
    enum Result { Allowed, Denied, Busy };

    // users: name to bcrypt hash ($2a$, $2b$ or $2y$).
    explicit BasicAuth(std::map<std::string, std::string> users);

    // An Authorization header's value: Allowed for a known user's right password, Busy when
    // the checks under way did not leave room for this one within a second.
    Result Check(const std::string &authorization);

private:
    bool Verify(const std::string &password, const std::string &hash);

    const std::map<std::string, std::string> users_;
    std::counting_semaphore<2> checks_{2};
    std::mutex mutex_;
    std::set<std::string> passed_; // digests of logins that passed
};

// True when text is a bcrypt hash as crypt(3) reads it.
bool IsBcryptHash(const std::string &text);

} // namespace kestrane::station
