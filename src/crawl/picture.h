// One post record of a listing page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tagcrawl {

struct picture {
  std::string FileURL;      // file_url
  int64_t Width = 0;        // width
  int64_t Height = 0;       // height
  int64_t ImageWidth = 0;   // image_width
  int64_t ImageHeight = 0;  // image_height
  std::string FileExt;      // file_ext
  std::string Tags;         // tag_string
  // Taken only when they hold an integer, a string and a positive integer; any other value
  // leaves them unset.
  std::optional<int64_t> ID;        // id
  std::string MD5;                  // md5
  std::optional<int64_t> FileSize;  // file_size: the picture's length in bytes
};

}  // namespace tagcrawl
