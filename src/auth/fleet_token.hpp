#pragma once
// The access token of the fleet diagnostics poll, taken in rungs: the
// background service's cached token (refreshed there once it has expired),
// the token stored on disk, and a refresh of the stored credentials where
// this process may refresh. Without a token the poll is skipped; the daily
// report needs none.
//
// Coroutines of the caller's runtime; file reads run on the blocking pool.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velmora::core {
class Runtime;
}

namespace velmora::auth {

class Account;
struct AccessTokenCache;

// The session lives and either no service owns refresh or this process is
// that service.
bool may_refresh_here(Account& account);

// `slot`: the background service's token slot (none in the desktop program).
boost::asio::awaitable<std::optional<std::string>> acquire_fleet_token(core::Runtime& runtime,
                                                                       Account& account,
                                                                       AccessTokenCache* slot);
// The slot's token while it lasts, else a refresh stored in the slot (where
// this process may refresh), else the stored token.
boost::asio::awaitable<std::optional<std::string>> get_or_refresh_persisted(core::Runtime& runtime,
                                                                            Account& account,
                                                                            AccessTokenCache& slot);

}  // namespace velmora::auth
