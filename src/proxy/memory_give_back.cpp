#include "proxy/memory_give_back.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

namespace velmora::proxy {

void MemoryGiveBack::rendered(std::size_t bytes, boost::asio::io_context& pool) {
    if (since_trim_.fetch_add(bytes) + bytes < kTrimAfterBytes) return;
    if (trimming_.exchange(true)) return;
    since_trim_ = 0;
    boost::asio::post(pool, [this] {
        ::malloc_trim(0);
        ++trims_;
        trimming_ = false;
    });
}

MemoryGiveBack& memory_give_back() {
    static MemoryGiveBack* const instance = new MemoryGiveBack;  // never destroyed: posted trims use it
    return *instance;
}

}  // namespace velmora::proxy
