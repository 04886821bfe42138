#!/usr/bin/env bash
# Installs what the build, the tests and the tools need on Debian 12, when it
# is missing: i386 multiarch, the 32-bit compilers and libraries, the TPM
# engine and clients, QEMU, the PI image parser UEFIExtract. Runs apt-get only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++-multilib clang clang-tidy lld llvm binutils python3 zip unzip
  libtpms-dev:i386 libtss2-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
  libclang-rt-14-dev nlohmann-json3-dev libssl-dev:i386 python3-jsonschema
  swtpm swtpm-tools tpm2-tools qemu-system-x86 uefitool-cli
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "error: run as root, or install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >&2
