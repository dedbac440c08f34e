// Asks the egress question as a host would, for a test that drives it through a terminal:
// egress_ask BASE_URL FEATURE  ->  the question, then "ok=<0|1> message=<text>".
#include <iostream>

#include "velmor/llm/egress.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  velmor::egress::EgressDecision d = velmor::egress::confirm_egress(argv[1], argv[2]);
  std::cout << "\nok=" << d.ok << " message=" << d.message << std::endl;
  return 0;
}
