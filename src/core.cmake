# What the program's build (CMakeLists.txt) and the fuzzers' (fuzz/CMakeLists.txt) share: the
# libraries and the core library, which is every source of the program but main.cc, signals.cc
# and the tests. A new source file is listed here.

# Standard C++ without the GNU dialect (-std=c++20, not gnu++20) in every target of both builds;
# which standard is asked for by the core library (below).
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)  # bodies are decoded by the client, not by libcurl
find_package(OpenSSL REQUIRED)  # one certificate store for every connection

set(tagcrawl_src ${CMAKE_CURRENT_LIST_DIR})

# tagcrawl_core_library(NAME VERSION): the static library NAME of the core sources, whose
# User-Agent and version line carry VERSION. It asks for C++20, and so does every target that
# links it.
function(tagcrawl_core_library name version)
  add_library(${name} STATIC
    ${tagcrawl_src}/text/text.cc
    ${tagcrawl_src}/text/quote.cc
    ${tagcrawl_src}/text/width.cc
    ${tagcrawl_src}/retry/rules.cc
    ${tagcrawl_src}/report/report.cc
    ${tagcrawl_src}/report/status.cc
    ${tagcrawl_src}/report/fatal.cc
    ${tagcrawl_src}/settings/options.cc
    ${tagcrawl_src}/settings/settings.cc
    ${tagcrawl_src}/crawl/decode.cc
    ${tagcrawl_src}/crawl/decode_handler.cc
    ${tagcrawl_src}/crawl/decode_input.cc
    ${tagcrawl_src}/crawl/listing.cc
    ${tagcrawl_src}/crawl/select.cc
    ${tagcrawl_src}/crawl/crawl.cc
    ${tagcrawl_src}/download/run_dir.cc
    ${tagcrawl_src}/download/file_registry.cc
    ${tagcrawl_src}/download/store_thread.cc
    ${tagcrawl_src}/download/left_partials.cc
    ${tagcrawl_src}/download/part_names.cc
    ${tagcrawl_src}/download/download.cc
    ${tagcrawl_src}/download/inbox.cc
    ${tagcrawl_src}/download/live_walk.cc
    ${tagcrawl_src}/download/attempt.cc
    ${tagcrawl_src}/download/resume.cc
    ${tagcrawl_src}/download/digest.cc
    ${tagcrawl_src}/download/hasher.cc
    ${tagcrawl_src}/download/names.cc
    ${tagcrawl_src}/download/picture_verdict.cc
    ${tagcrawl_src}/download/sibling_copy.cc
    ${tagcrawl_src}/download/copier.cc
    ${tagcrawl_src}/http/target.cc
    ${tagcrawl_src}/http/body_decoder.cc
    ${tagcrawl_src}/http/trust.cc
    ${tagcrawl_src}/http/hop.cc
    ${tagcrawl_src}/http/stage.cc
    ${tagcrawl_src}/http/turn.cc
    ${tagcrawl_src}/http/engine.cc
  )
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_include_directories(${name} PUBLIC ${tagcrawl_src})
  target_compile_definitions(${name} PUBLIC TAGCRAWL_VERSION="${version}")
  target_link_libraries(${name} PUBLIC CURL::libcurl Boost::json Threads::Threads ZLIB::ZLIB
                        OpenSSL::SSL OpenSSL::Crypto)
endfunction()
