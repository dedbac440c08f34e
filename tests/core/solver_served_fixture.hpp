#pragma once
// Solvers registered by the user whose images Docker holds: each alias has a thin entry
// {image: "reg/<alias>:1"} in the user registry, and the fake docker serves its contract, so
// every query answers from the record of that contract, in the contract's own order.
//
//   class MyTest : public ServedSolversTest {};
//   TEST_F(MyTest, X) {
//     serve("cfd", "name: cfd\nkpis: {cd: {}}\nproducts:\n  sedan: {domain: aero}\n");
//     get_solver_config("cfd");   // the enriched record
//   }
#include <string>

#include "core/solver_fixture.hpp"
#include "support/fake_programs.hpp"

namespace velmor::solver::testing {

class ServedSolversTest : public SolverTest {
 protected:
  ServedSolversTest() { write_defaults("solvers: {}\ndomains: {}\n"); }

  // Registers `alias` with an image whose contract is `contract`. Serve every solver before
  // the first query: a record once read stays cached.
  void serve(const std::string& alias, const std::string& contract) {
    const std::string image = "reg/" + alias + ":1";
    docker_.add({.args = {"image", "inspect", image}});
    docker_.add({.args = {"run", "--rm", "--entrypoint", "cat", image, "/solver/solver.yaml"}, .out = contract});
    entries_.as_mapping().set(alias, Mapping{{"image", image}});
    _save_user_registry(entries_);
  }

  Value entries_ = Mapping{};
  testkit::FakePrograms docker_{{"docker"}};
};

}  // namespace velmor::solver::testing
