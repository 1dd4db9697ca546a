// Runs the cases of one .sqlt file against the embedded engine, in a fresh
// data directory that the cases of the file share in order:
//
//     === name of the case
//     SQL text, one batch, any number of lines
//     --- user: name            (default: the empty user, no account checks)
//     --- output                (the protocol text the batch answers)
//     --- fails                 (the batch stops at an error)
//     --- rows                  (the rows collected, a line each: cells joined
//                                by " | ", NULL for a null cell)
//
// Lines before the first case are comments; blank lines at the end of a
// case are dropped. Exits 0 when every case answered as expected, and
// prints "N passed, N failed".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sql/engine.h"

namespace {

struct Case {
    std::string name;
    int line = 0;
    std::string sql;
    std::string user;
    std::string output;
    bool expect_output = false;
    bool fails = false;
    std::string rows;
    bool expect_rows = false;
};

std::string join_lines(const std::vector<std::string>& lines) {
    size_t n = lines.size();
    while (n > 0 && lines[n - 1].empty()) --n;
    std::string text;
    for (size_t i = 0; i < n; ++i) text += lines[i] + "\n";
    return text;
}

std::vector<Case> parse(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<Case> cases;
    std::vector<std::string> section;
    std::string* target = nullptr;
    auto finish_section = [&] {
        if (target) *target = join_lines(section);
        section.clear();
        target = nullptr;
    };
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("=== ", 0) == 0) {
            finish_section();
            cases.emplace_back();
            cases.back().name = line.substr(4);
            cases.back().line = number;
            target = &cases.back().sql;
            continue;
        }
        if (cases.empty()) continue;
        Case& c = cases.back();
        if (line.rfind("--- ", 0) == 0) {
            finish_section();
            std::string word = line.substr(4);
            if (word.rfind("user:", 0) == 0) {
                c.user = word.substr(5);
                c.user.erase(0, c.user.find_first_not_of(' '));
            } else if (word == "output") {
                c.expect_output = true;
                target = &c.output;
            } else if (word == "rows") {
                c.expect_rows = true;
                target = &c.rows;
            } else if (word == "fails") {
                c.fails = true;
            } else {
                std::cerr << path << ":" << number << ": unknown section " << word << "\n";
                std::exit(2);
            }
            continue;
        }
        section.push_back(line);
    }
    finish_section();
    return cases;
}

std::string format_rows(const vok::sql::ResultCollector& results) {
    std::string text;
    for (const auto& row : results.rows) {
        for (size_t i = 0; i < row.cells.size(); ++i) {
            if (i) text += " | ";
            bool null = i < row.nulls.size() && row.nulls[i];
            text += null ? "NULL" : row.cells[i];
        }
        text += "\n";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: run_sql_cases FILE.sqlt\n";
        return 2;
    }
    std::vector<Case> cases = parse(argv[1]);
    std::filesystem::path data = std::filesystem::temp_directory_path() /
                                 ("vok-sql-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(data);
    std::unique_ptr<vok::sql::DbEngine> engine = vok::sql::db_open(data.string());
    int passed = 0, failed = 0;
    std::string database;
    for (const Case& c : cases) {
        std::string text;
        vok::sql::ResultCollector results;
        vok::sql::ExecRequest request;
        request.user = c.user;
        request.database = database;
        request.text = &text;
        request.collector = &results;
        int status = vok::sql::db_execute(engine.get(), request, c.sql);
        database = request.database;
        std::string rows = format_rows(results);
        bool ok = (status != 0) == c.fails && (!c.expect_output || text == c.output) &&
                  (!c.expect_rows || rows == c.rows);
        if (ok) {
            ++passed;
            continue;
        }
        ++failed;
        std::cout << "FAIL " << argv[1] << ":" << c.line << ": " << c.name << "\n";
        std::cout << "  status " << status << (c.fails ? " (expected a failure)" : " (expected success)") << "\n";
        if (c.expect_output && text != c.output) std::cout << "  output:\n" << text << "  expected:\n" << c.output;
        if (c.expect_rows && rows != c.rows) std::cout << "  rows:\n" << rows << "  expected:\n" << c.rows;
    }
    vok::sql::db_close(std::move(engine));
    std::filesystem::remove_all(data);
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
