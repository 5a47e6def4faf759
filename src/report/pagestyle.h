#pragma once

// The style sheet every page of quarl-report inlines: one look for the day
// pages, the machines' pages and the overview, on a desktop and a phone
// (600 CSS pixels or less), in light and dark mode (prefers-color-scheme).
//
// Classes any page may use:
//   .scroll            a box that scrolls sideways: a wide table in it is never cut
//   table.stack        on a phone, each row a block of "label: value" lines (each
//                      cell's data-label attribute gives its label)
//   td.over, td.limit  a cell at or above a threshold of the machine (amber), or
//                      a fixed limit any operator would flag (red)
//   .flag.KIND         a machine's flag (silent, damaged, incomplete, clock, today)
//   .worst.level-N     a machine's worst trouble, by its level
//   table.overview     the fleet's rows: td.machine, td.trouble, td.figure (a
//                      phone shows the machine and its worst, with its time)
//   table.days         a machine's days
//   .wide-only, .narrow-only  shown on a desktop only, on a phone only
//   figure.chart-figure  a chart in both geometries (svg.h), switched here
const char* pageStyleSheet();
