// How the HTTP client reads the environment: through a lookup that the tests can script.
#pragma once

#include <functional>

namespace tagcrawl::http {

// Looks up an environment variable; returns nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

}  // namespace tagcrawl::http
