#include "platform/shares/smb_shares.hpp"

#include <libsmbclient.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace velmora::platform::shares {

namespace {

// No stored credentials: the client falls back to an anonymous session.
void no_credentials(const char*, const char*, char*, int, char*, int, char*, int) {}

struct ContextDeleter {
    void operator()(SMBCCTX* c) const { smbc_free_context(c, 1); }
};

core::Result<std::vector<SmbShare>> failure(const std::string& server, int err) {
    return core::fail(fmt::format("share list of {} failed: {}", server, std::strerror(err)),
                      std::to_string(err));
}

}  // namespace

bool is_valid_smb_server_name(std::string_view server) noexcept {
    if (server.empty() || server.size() > 253 || server.front() == '-' || server.front() == '.') return false;
    return std::ranges::all_of(server, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_';
    });
}

bool is_valid_smb_share_name(std::string_view share) noexcept {
    constexpr std::string_view kForbidden = "\"/\\[]:|<>+=;,*?";
    if (share.empty() || share.size() > 80 || share.front() == '-') return false;
    return std::ranges::none_of(share, [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || kForbidden.find(c) != std::string_view::npos;
    });
}

core::Result<std::vector<SmbShare>> SmbShareLister::list_shares(const std::string& server) {
    if (!is_valid_smb_server_name(server)) return failure(server, EINVAL);
    std::lock_guard lk(mutex_);
    std::unique_ptr<SMBCCTX, ContextDeleter> ctx(smbc_new_context());
    if (!ctx) return failure(server, errno ? errno : ENOMEM);
    smbc_setDebug(ctx.get(), 0);
    smbc_setTimeout(ctx.get(), static_cast<int>(settings_.timeout.count()));
    smbc_setFunctionAuthData(ctx.get(), &no_credentials);
    if (!smbc_init_context(ctx.get())) return failure(server, errno ? errno : EIO);
    const auto url = "smb://" + server;
    errno = 0;
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx.get())(ctx.get(), url.c_str());
    if (!dir) return failure(server, errno ? errno : EIO);
    std::vector<SmbShare> out;
    while (smbc_dirent* e = smbc_getFunctionReaddir(ctx.get())(ctx.get(), dir))
        if (e->smbc_type == SMBC_FILE_SHARE || e->smbc_type == SMBC_PRINTER_SHARE ||
            e->smbc_type == SMBC_IPC_SHARE || e->smbc_type == SMBC_COMMS_SHARE)
            out.push_back({e->name, e->smbc_type == SMBC_FILE_SHARE});
    smbc_getFunctionClosedir(ctx.get())(ctx.get(), dir);
    return out;
}

}  // namespace velmora::platform::shares
