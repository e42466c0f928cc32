// --timeout SECONDS, as run and replay take it: a finite number of seconds above 0. NaN, an
// infinity, 0 and negative numbers are refused as a bad command line (exit status 2).
#pragma once

#include "text/numbers.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <string>

inline CLI::Option* add_timeout_option(CLI::App* app, double& seconds, const std::string& description)
{
    const CLI::Validator finite_positive(
        [](std::string& text) -> std::string {
            const auto value = parse_number(text);
            if (!value || !std::isfinite(*value) || !(*value > 0.0)) {
                return "expected a finite number of seconds above 0, got " + text;
            }
            return {};
        },
        "");  // the help says it in words, after the description
    return app->add_option("--timeout", seconds, description + ". A finite number of seconds above 0")
        ->type_name("SECONDS")
        ->check(finite_positive);
}
