/*
 * Builds the account's parts in one initialiser list, handing each the earlier parts it works
 * with, so that they share one session, one health record and one ownership check.
 */
#include "auth/account.hpp"

namespace velmora::auth {

// Members are built in the order the header declares them, whatever the order here. Keep writer_
// declared before refresh_, refresh_ before ladder_ and ladder_ before bridge_ladder_, or a
// constructor receives a reference to an unbuilt object.
Account::Account(core::Runtime& runtime, const daemon::ServiceWatch& service,
                 const daemon::DaemonClient& daemon, relay::BatonWakeSignal& wake, AuthSettings settings,
                 const core::Clock& clock, AccountTimings timings,
                 std::function<void(std::string_view)> incident)
    : daemon_(daemon),
      wake_(wake),
      ownership_(service),
      health_(clock),
      session_(health_, ownership_, std::move(incident)),
      markers_(session_),
      nonces_(clock, timings.nonce),
      hosted_(runtime, session_, markers_, ownership_, std::move(settings)),
      writer_(runtime, session_, markers_, ownership_, service, daemon, wake, timings.refresh.lock),
      refresh_(runtime, session_, markers_, ownership_, hosted_, writer_, clock, timings.refresh),
      ladder_(runtime, session_, markers_, ownership_, refresh_, daemon),
      bridge_ladder_(runtime, session_, ownership_, service, daemon, ladder_, clock, timings.bridge) {}

}  // namespace velmora::auth
