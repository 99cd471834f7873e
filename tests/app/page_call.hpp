#pragma once
// Dispatches one command as the page does: the future holds its answer.
#include <future>
#include <memory>
#include <string>

#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::app::test {

inline std::future<commands::Answer> page_call(shell::Dispatcher& dispatcher, commands::AppHandle& page,
                                               std::string name, core::Json args) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto fut = promise->get_future();
    commands::CommandInvocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(args);
    inv.origin = "velmora://localhost";
    inv.answer = commands::AnswerChannel([promise](commands::Answer a) { promise->set_value(std::move(a)); });
    dispatcher.dispatch(page, std::move(inv));
    return fut;
}

}  // namespace velmora::app::test
