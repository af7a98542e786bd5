# The cases of the layering check, each a small project of its own that only configures: per
# target one entry "<folder> <type> <name> [PUBLIC|PRIVATE|INTERFACE <target>...]
# [CF_RANK=<rank>] [CF_THIRD_PARTY]" (folder `.`: the root), and what the configuration says:
# `accepted`, or a regular expression that its error output matches.
set(cf_layering_cases
  APluginLinkingTheComponentFails
  AModuleOverItsOwnLibraryIsAccepted
  APluginOverItsStoreAndTheSharedSourceIsAccepted
  AFrameworkLibraryLinkingOneAboveFails
  ASidewaysLinkFailsWhateverItsScope
  TheStoreLinkingTheInterfacesFails
  OneFolderOfTwoRanksStillLinksOnlyDownwards
  ProofsLinkAnythingOfOurs
  NothingButAProofLinksAProof
  ATargetOfAnUnrankedFolderFails
  ARankNamedByNoEntryFails
  ThirdPartyLibrariesAreNotRanked
  ACycleWithinOneFolderFails)

set(case_APluginLinkingTheComponentFails
  "plugins/sqlite MODULE userprofile_sqlite PRIVATE userprofile_module"
  "module STATIC userprofile_module")
set(expect_APluginLinkingTheComponentFails
  "userprofile_sqlite \\(plugins/sqlite/, rank modules\\) links userprofile_module \\(module/, rank modules\\)")

set(case_AModuleOverItsOwnLibraryIsAccepted
  "framework/core SHARED cfcore"
  "module STATIC userprofile_module PUBLIC cfcore"
  "module MODULE userprofile PRIVATE userprofile_module")
set(expect_AModuleOverItsOwnLibraryIsAccepted accepted)

set(case_APluginOverItsStoreAndTheSharedSourceIsAccepted
  "framework/mapobject STATIC cfmapobject"
  "plugins/common STATIC cfprofilesource PUBLIC cfmapobject"
  "plugins/postgres STATIC postgres_store PUBLIC cfprofilesource"
  "plugins/postgres MODULE userprofile_postgres PRIVATE postgres_store cfmapobject")
set(expect_APluginOverItsStoreAndTheSharedSourceIsAccepted accepted)

set(case_AFrameworkLibraryLinkingOneAboveFails
  "framework/core SHARED cfcore PRIVATE cfcxx"
  "framework/cxx STATIC cfcxx")
set(expect_AFrameworkLibraryLinkingOneAboveFails
  "cfcore \\(framework/core/, rank core\\) links cfcxx \\(framework/cxx/, rank cxx\\)")

# Each of the three scopes, from a static library (PRIVATE: $<LINK_ONLY:...> in its usage) and
# an interface library; every offender is named.
set(case_ASidewaysLinkFailsWhateverItsScope
  "exchange STATIC userprofile_exchange"
  "plugins/common STATIC cfprofilesource PRIVATE userprofile_exchange"
  "plugins/common STATIC source_admin PUBLIC userprofile_exchange"
  "plugins/common INTERFACE source_state INTERFACE userprofile_exchange")
set(expect_ASidewaysLinkFailsWhateverItsScope
  "cfprofilesource \\(plugins/common/, rank exchange\\) links userprofile_exchange \\(exchange/, rank exchange\\)[\n ]*source_admin [^\n]* links userprofile_exchange [^\n]*[\n ]*source_state [^\n]* links userprofile_exchange ")

set(case_TheStoreLinkingTheInterfacesFails
  ". INTERFACE cfheaders"
  ". INTERFACE userprofile_headers INTERFACE cfheaders CF_RANK=interfaces"
  "store STATIC userprofile_store PUBLIC userprofile_headers")
set(expect_TheStoreLinkingTheInterfacesFails
  "userprofile_store \\(store/, rank store\\) links userprofile_headers \\(\\./, rank interfaces\\)")

set(case_OneFolderOfTwoRanksStillLinksOnlyDownwards
  ". INTERFACE cfheaders INTERFACE userprofile_headers"
  ". INTERFACE userprofile_headers CF_RANK=interfaces")
set(expect_OneFolderOfTwoRanksStillLinksOnlyDownwards
  "cfheaders \\(\\./, rank headers\\) links userprofile_headers \\(\\./, rank interfaces\\)")

set(case_ProofsLinkAnythingOfOurs
  "module STATIC userprofile_module"
  "tests STATIC component_support PUBLIC userprofile_module"
  "plugins/sqlite/tests EXECUTABLE sqlite_tests PRIVATE component_support userprofile_module"
  "bench EXECUTABLE bench PRIVATE component_support"
  "fuzz EXECUTABLE fuzzer PRIVATE component_support")
set(expect_ProofsLinkAnythingOfOurs accepted)

set(case_NothingButAProofLinksAProof
  "tests STATIC component_support"
  "tools EXECUTABLE upctl PRIVATE component_support")
set(expect_NothingButAProofLinksAProof
  "upctl \\(tools/, rank tools\\) links component_support \\(tests/, rank proofs\\)")

set(case_ATargetOfAnUnrankedFolderFails
  "store STATIC userprofile_store"
  "misc STATIC stray PUBLIC userprofile_store")
set(expect_ATargetOfAnUnrankedFolderFails "Targets without a rank:[\n ]*stray \\(defined in misc/\\)\n")

set(case_ARankNamedByNoEntryFails
  "framework/core SHARED cfcore CF_RANK=kernel")
set(expect_ARankNamedByNoEntryFails "cfcore \\(defined in framework/core/, CF_RANK kernel\\)")

set(case_ThirdPartyLibrariesAreNotRanked
  "third_party SHARED sqlite3 CF_THIRD_PARTY"
  "plugins/sqlite MODULE userprofile_sqlite PRIVATE sqlite3")
set(expect_ThirdPartyLibrariesAreNotRanked accepted)

set(case_ACycleWithinOneFolderFails
  "module STATIC one PUBLIC two"
  "module STATIC two PUBLIC one")
set(expect_ACycleWithinOneFolderFails "Targets link each other in a cycle: one -> two -> one")
