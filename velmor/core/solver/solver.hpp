#pragma once
// The solver registry: which solvers this installation knows, what their contracts declare,
// and every question about solvers, domains and KPIs answered from those contracts.
//
//   #include "velmor/core/solver/solver.hpp"
//   RecordPtr rec = velmor::solver::get_solver_config("aero-rans");
//   std::optional<Value> schema = velmor::solver::get_domain_schema("aero");
//
// registry_files  the three registry files and the merged registry (cached by file state)
// contract        a solver contract to the canonical solver record
// enrich          enriched records per alias (cached), availability, image presence/digest
// kpi_schemas     KPI schemas per domain, KPI domains (cached), display names
// domains         the domain list, placement of solvers, default solvers
// run_case        declared inputs, typed overrides, the run case and its file inputs
// product_queries the solvers that can run a product; product names, domains, descriptions
// scenario_tests  the tests a solver declares, the test catalog, validated test presets
// registration    registering, removing and listing the user's own solver images
// public_directory the public solver directory and tier promotion
//
// Caches are shared by every thread of the host: each is guarded by a mutex and hands out
// records that nobody changes (RecordPtr). Messages go to the logger "velmor.solver".
#include "velmor/core/solver/contract.hpp"
#include "velmor/core/solver/domains.hpp"
#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver/kpi_schemas.hpp"
#include "velmor/core/solver/product_queries.hpp"
#include "velmor/core/solver/public_directory.hpp"
#include "velmor/core/solver/registration.hpp"
#include "velmor/core/solver/registry_files.hpp"
#include "velmor/core/solver/run_case.hpp"
#include "velmor/core/solver/scenario_tests.hpp"
