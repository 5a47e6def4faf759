#pragma once

// The names quarl-report gives what it writes into a storage tree, beside
// the collector's copies MACHINE/YEAR/NAME.qlf.gz: built here, and only here
// recognised again.
//
//   index.html, index-2.html, ...   the overview's pages, at the top
//   .quarl-shard-I-of-N.json        a shard's state, at the top
//   MACHINE/index.html              a machine's page
//   MACHINE/YEAR/NAME.qlf.html      a day's page, beside its copy

#include <cstddef>
#include <string>

// The name of overview page N (0: index.html, 1: index-2.html, ...); every
// page after the first begins with LATER_OVERVIEW_PAGE_PREFIX.
std::string overviewPageName(size_t page);
constexpr const char* LATER_OVERVIEW_PAGE_PREFIX = "index-";
// Whether NAME is index.html or index-K.html for a K of 2 or more, and which
// page (0-based) it is.
bool isOverviewPageName(const std::string& name, size_t* page);

// Where shard INDEX (0-based) of COUNT keeps its state.
std::string shardStatePath(int index, int count);

// Where the page of a machine is in the tree, and the link to it from the top.
std::string machinePagePath(const std::string& machine);
std::string machinePageHref(const std::string& machine);

// The name of the page beside a copy named COPY_NAME (NAME.qlf.gz).
std::string dayPageName(const std::string& copyName);

// The id, on a machine's page, of the row of the day after the copy
// YEAR/COPY_NAME (the next newer one): a day's page links to it as its
// "next" day, a link that stays right whatever comes after, so that no
// page is written again for its navigation. No such row (the newest day):
// the machine's page opens at its top, the newest day first.
std::string dayAfterAnchor(const std::string& year, const std::string& copyName);

// Where overview page NAME is written when a machine's directory holds its
// place (a directory tree): "index.html" -> "index~.html". No machine has
// such a name ('~' is no character of an upload name), so no machine can
// stop the overview from being written.
std::string displacedOverviewPageName(const std::string& name);

// A machine whose directory has the name of an overview page (index.html,
// index-K.html), so that one would take the other's place at the top.
bool machineNameIsAPageName(const std::string& machine);
