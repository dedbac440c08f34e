#pragma once
// Standard input and output stood in for one test, at the descriptor level, so that code which
// reads descriptor 0 and writes std::cout is tested as it runs.
//
//   testkit::StdStreams streams("yes\n");     // standard input reads "yes\n", then ends
//   ask(...);
//   EXPECT_EQ(streams.output(), "Send it? [y/N] ");
//
// Standard input is a file, so it is not a terminal. Both descriptors are put back when the
// object is destroyed. Test failures reported meanwhile go into the captured output too, so
// take output() and restore (destroy) before asserting on it when that matters.
#include <string>

namespace velmor::testkit {

class StdStreams {
 public:
  explicit StdStreams(const std::string& input);
  ~StdStreams();
  StdStreams(const StdStreams&) = delete;
  StdStreams& operator=(const StdStreams&) = delete;

  // Everything written to standard output so far.
  std::string output() const;

 private:
  int saved_in_ = -1;
  int saved_out_ = -1;
  int captured_ = -1;
};

}  // namespace velmor::testkit
