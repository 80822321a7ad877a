#include "core/secrets.h"

#include <utility>

namespace ondrel::core {

SecretStore::SecretStore(std::filesystem::path path, std::string backend)
    : path_(std::move(path)), backend_(std::move(backend)) {}

}  // namespace ondrel::core
