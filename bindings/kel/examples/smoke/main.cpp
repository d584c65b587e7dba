/*
 * Turns the result of the smoke check into the exit status.
 */
#include "app_error.hpp"
#include "smoke.hpp"

int main() {
    const auto result = smoke::run();
    return result ? *result : kel::escape(result.error());
}
