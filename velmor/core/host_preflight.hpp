#pragma once
// The host pre-flight: what the MCP server asks before it dispatches a run. A snapshot of the
// host, an advisory check of a solver's declared requirements against it, and the removal of
// the case parameters a solver owns.
//
//   #include "velmor/core/host_preflight.hpp"
//   namespace hp = velmor::host_preflight;
//   hp::HardwareProbe hw = hp::HardwareProbe::probe();          // RAM, GPU, cores, arch, disk
//   int64_t ranks = std::min(requested, hp::physical_cores());  // MPI slots are physical cores
//   hp::GateResult gate = hp::gate_solver_resources("aero-rans", std::nullopt, hw);
//   if (gate.severity == "warn") for (auto& line : gate.messages) tell(line);   // never refuses
//   auto [case_yaml, warnings] = hp::filter_overrides("aero-rans", case_yaml_in);
//
// probes           the host snapshot and physical cores; pure parsers of lscpu, meminfo, nvidia-smi
// resource_gate    a solver's compute requirements against a snapshot: "pass" or "warn" lines
// override_filter  the solver-owned parameters taken out of a run case
//
// Every call runs on its caller's thread and keeps nothing: each snapshot measures afresh (a
// caller checking many solvers takes one and hands it to each gate). Registry records are only
// read. Nothing is logged: findings are returned as lines for the caller to show.
#include "velmor/core/host_preflight/override_filter.hpp"
#include "velmor/core/host_preflight/probes.hpp"
#include "velmor/core/host_preflight/resource_gate.hpp"
