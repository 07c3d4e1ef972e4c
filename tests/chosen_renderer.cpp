// Prints the block renderer the chooser takes on this processor, then every
// renderer it supports, one line each: the processor-level suite runs it under
// emulated processors to see what each one gets.
#include "converter/render/block_render.hpp"

#include <cstdio>

int main()
{
    const std::string_view chosen = converter::chosen_renderer().name;
    std::printf("%.*s\n", static_cast<int>(chosen.size()), chosen.data());
    const char* separator = "";
    for (const converter::BlockRenderer* renderer : converter::supported_renderers()) {
        std::printf("%s%.*s", separator, static_cast<int>(renderer->name.size()), renderer->name.data());
        separator = " ";
    }
    std::printf("\n");
    return 0;
}
