/*
 * Builds the texts that answer an informational first argument. infoFor compares that argument
 * exactly, so "--Help" or "-help" does not match, and returns the finished text or nullopt.
 * Printing and exiting are left to the caller, and no state is kept between calls.
 */
#include "cli_info.hpp"

#include "morvek_version.h"

namespace morvek {

std::string versionText() { return std::string("Morvek Remote ") + MORVEK_VERSION; }

std::string usageText(std::string_view program) {
  // The chain below begins with a literal, so it needs a std::string operand for operator+ to
  // work.
  const std::string p(program);
  return "Pemakaian:\n"
         "  " + p + "                     buka jendela Morvek Remote (host dan viewer)\n"
         "  " + p + " --server [PORT] [OPSI...]\n"
         "                             jalankan server relay di konsol (port bawaan 8756)\n"
         "  " + p + " --help, -h          tampilkan bantuan ini\n"
         "  " + p + " --version, -V       tampilkan versi\n"
         "\n"
         "Opsi server relay (sesudah PORT, atau di tempatnya):\n"
         "  --metrics PORT             sajikan metrik di http://127.0.0.1:PORT/metrics\n"
         "  --memory-mb N              batas memori isi pesan, dalam MiB (bawaan 256)\n"
         "  --reserve-minutes N        menit ID host yang pergi dicadangkan (bawaan 10)\n"
         "  --hosts-per-address N      batas host terdaftar per alamat sumber (bawaan 64)\n"
         "  --exempt-loopback          tanpa batas per alamat untuk 127.0.0.0/8\n"
         "  --proxy-protocol FROM      percayai header PROXY v2 hanya dari alamat FROM\n"
         "                             (IPv4 penyeimbang beban, dipisah koma; wajib)\n"
         "\n"
         "Variabel lingkungan MORVEK_RELAY=host[:port] memilih relay untuk satu kali\n"
         "jalan, menggantikan relay yang disimpan di halaman dan relay bawaan.\n";
}

// Cuts after the last separator of either kind: "C:\bin\morvek.exe" gives "morvek.exe". The result
// may view argv0's own characters, so it must not outlive them.
std::string_view programName(std::string_view argv0) {
  const auto slash = argv0.find_last_of("/\\");
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  // A path ending in a separator, such as "bin/", is also empty by now.
  return argv0.empty() ? std::string_view("morvek") : argv0;
}

std::optional<std::string> infoFor(std::string_view arg, std::string_view program) {
  if (arg == "--help" || arg == "-h") return usageText(program);
  // The usage text ends its own last line, while versionText does not.
  if (arg == "--version" || arg == "-V") return versionText() + "\n";
  return std::nullopt;
}

}  // namespace morvek
