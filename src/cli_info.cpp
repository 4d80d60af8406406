#include "cli_info.hpp"

#include "morvek_version.h"

namespace morvek {

std::string versionText() { return std::string("Morvek Remote ") + MORVEK_VERSION; }

std::string usageText(std::string_view program) {
  const std::string p(program);
  return "Pemakaian:\n"
         "  " + p + "                     buka jendela Morvek Remote (host dan viewer)\n"
         "  " + p + " --server [PORT] [--metrics PORT] [--memory-mb N]\n"
         "                             jalankan server relay di konsol (port bawaan 8756)\n"
         "  " + p + " --help, -h          tampilkan bantuan ini\n"
         "  " + p + " --version, -V       tampilkan versi\n"
         "\n"
         "Variabel lingkungan MORVEK_RELAY=host[:port] memilih relay untuk satu kali jalan,\n"
         "menggantikan relay yang disimpan di halaman dan relay bawaan.\n";
}

std::string_view programName(std::string_view argv0) {
  const auto slash = argv0.find_last_of("/\\");
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return argv0.empty() ? std::string_view("morvek") : argv0;
}

std::optional<std::string> infoFor(std::string_view arg, std::string_view program) {
  if (arg == "--help" || arg == "-h") return usageText(program);
  if (arg == "--version" || arg == "-V") return versionText() + "\n";
  return std::nullopt;
}

}  // namespace morvek
