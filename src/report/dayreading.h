#pragma once

// One day's file read into the day the pages are drawn from (and, when
// asked, its records into the CSV tables as they pass).

#include <string>

#include "report/series.h"

class CsvWriter;

// Reads one day's file into *day (and its records into csv, if not null).
// False with *error set when the file could not be read to its end; day
// then holds what came before the fault.
bool readDay(const std::string& path, DayReport* day, CsvWriter* csv, std::string* error);
// The same from an open descriptor, which it closes; PATH names the file.
bool readDay(int fd, const std::string& path, DayReport* day, CsvWriter* csv, std::string* error);
