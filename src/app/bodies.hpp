/*
 * Declares command bodies as plain functions: each takes the call's Ctx first and then its
 * arguments as typed values rather than JSON, and hands its outcome back as the returned Reply.
 */
#pragma once
// Command bodies that belong to the application shell itself.
#include <string>

#include "app/commands.hpp"

namespace morvane::app {

Reply ft_attach(Ctx& c, double x, double y, double w, double h);
Reply ft_detach(Ctx& c);
Reply ft_layout(Ctx& c, double x, double y, double w, double h);
Reply ft_server_attach(Ctx& c, std::string server_id, std::string server_name, double x, double y,
                       double w, double h);
Reply ft_server_close(Ctx& c, std::string server_id);
Reply ft_supported(Ctx& c);
Reply ft_theme(Ctx& c, std::string colors, bool dark, bool contrast);
Reply read_picked_text_file(Ctx& c, std::string path);

}  // namespace morvane::app
