#pragma once
// Request bodies coded as a client would code them, for the connection tests.
#include <zlib.h>

#include <string>

namespace velmor::mcp {

// `plain` deflated, in gzip's wrapper or zlib's, ended by `flush`: Z_FINISH ends the stream;
// Z_SYNC_FLUSH leaves it open after whole blocks, for a test to append what follows.
inline std::string zlib_coded(const std::string& plain, bool gzip, int level = Z_BEST_COMPRESSION,
                              int flush = Z_FINISH) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 16, '\0');  // a sync flush's empty block past the bound
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace velmor::mcp
