#!/usr/bin/env python3
"""Fails when libvumo.so registers the destruction of a static that has not been reviewed below.

A static with a non-trivial destructor is registered with `__cxa_atexit`: a namespace-scope one
by its file's initialiser (`_GLOBAL__sub_I_<file>`) when the library is loaded, so that it is
destroyed AFTER the library's exit handler; a function-local one by the function that owns it,
on first use, so that it is destroyed BEFORE that handler whenever it was first used after the
first configure. Either way the library's own threads may still be running: between two store
or crypto calls, waiting for a callback, parked. What they may reach must never be destroyed
(`static T& x = *new T(...)`, a pointer never freed, constexpr or trivially destructible data),
so no static of ours may be registered unless an entry below says why no thread reaches it.
Code of others that is compiled into the library (the standard library's and Boost's headers,
protoc's output) is reviewed by kind, each kind with what its destructor does.

The scan reads the disassembly: each call to `__cxa_atexit` (or tail call), the function that
makes it, and the object and destructor it passes (its second and first arguments), followed
through the registers from the instruction that loaded their address (or read it from the
global offset table, whose slots the dynamic relocations name). The guard variables of
function-local statics are counted too: a library without any, or without a single
`__cxa_atexit` site, means the scan no longer sees what it reads, and fails.

    check_static_destructors.py OBJDUMP NM LIBRARY
"""

import re
import subprocess
import sys

# (object, destructor, why): regular expressions matched in full against the demangled names.
# Ours: none may be destroyed while a library thread can reach it; an entry needs the reason no
# library thread reaches the object once the exit handler has begun.
OURS = []

# Others' code compiled into the library, by kind.
OTHERS = [
    (r"std::__ioinit", r"std::ios_base::Init::~Init\(\)",
     "libstdc++'s stream initialiser, one per file that includes <iostream>: the last one "
     "flushes the standard streams, which themselves are never destroyed and stay usable"),
    (r"(?:\w+::)*_(?P<message>\w+)_default_instance_",
     r"(?:\w+::)*(?P=message)DefaultTypeInternal::~(?P=message)DefaultTypeInternal\(\)",
     "protoc's default message: the holder's destructor is empty and leaves the message, a "
     "member of its union, alive"),
    (r"boost::asio::detail::(?:execution_context_service_base|service_base)<.*>::id",
     r"boost::asio::detail::service_id<.*>::~service_id\(\)",
     "an Asio service's identity, compared by address only: its destructor destroys nothing"),
    (r"boost::beast::detail::service_base<.*>::id", r"boost::asio::execution_context::id::~id\(\)",
     "a Beast service's identity, compared by address only: its destructor destroys nothing"),
    (r"boost::asio::detail::call_stack<.*>::top_", r"boost::asio::detail::tss_ptr<.*>::~tss_ptr\(\)",
     "the key of Asio's per-thread call stack: its destructor deletes the key, after which the C "
     "library answers a thread's look-up with no frame and refuses to set one, so a thread still "
     "running Asio finds itself outside any run: a handler is posted where it would have run "
     "in place, memory comes from the heap instead of the thread's cache; nothing is freed"),
    (r"boost::asio::ssl::detail::openssl_init<true>::instance_",
     r"boost::asio::ssl::detail::openssl_init<true>::~openssl_init\(\)",
     "Asio's OpenSSL set-up: it drops a reference to the object below"),
    (r"boost::asio::ssl::detail::openssl_init_base::instance\(\)::init",
     r"std::shared_ptr<boost::asio::ssl::detail::openssl_init_base::do_init>::~shared_ptr\(\)",
     "Asio's OpenSSL set-up: with OpenSSL 3 its destructor calls nothing (every clean-up in it "
     "is for older versions), so the crypto library is not torn down"),
]

# The C library's atexit, linked into every shared object, registers its caller's handler (a
# function, not a static) through __cxa_atexit.
LIBC_ATEXIT = "atexit"

REGISTERS = {}
for name in ("ax", "bx", "cx", "dx", "si", "di", "bp", "sp"):
    for alias in ("r" + name, "e" + name, name, name[0] + "l" if name[1] == "x" else name + "l"):
        REGISTERS[alias] = "r" + name
for number in range(8, 16):
    for suffix in ("", "d", "w", "b"):
        REGISTERS[f"r{number}{suffix}"] = f"r{number}"
CALLER_SAVED = {"rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"}
# Instructions that name a register last without writing it.
READ_ONLY = {"cmp", "test", "bt", "push", "call", "jmp", "ucomisd", "ucomiss", "comisd", "comiss"}

FUNCTION = re.compile(r"^[0-9a-f]+ <(?P<name>.*)>:$")
INSTRUCTION = re.compile(r"^\s+[0-9a-f]+:\s+(?P<op>\S+)(?:\s+(?P<operands>.*?))?\s*$")
ANNOTATION = re.compile(r"#\s*(?P<address>[0-9a-f]+) <(?P<symbol>.*)>$")
RELOCATION = re.compile(r"^(?P<address>[0-9a-f]+)\s+R_X86_64_(?:GLOB_DAT|64)\s+(?P<symbol>.*)$")
ATEXIT = re.compile(r"<__cxa_atexit(?:@[\w.@]+)?>")


def plain(symbol):
    """The symbol without its version, clone and offset suffixes."""
    symbol = re.sub(r"@[\w.@]+(?=[+-]0x[0-9a-f]+$|$)", "", symbol)
    symbol = re.sub(r" \[clone [^\]]*\]", "", symbol)
    return symbol


def register_of(operand):
    match = re.fullmatch(r"%(\w+)", operand.strip())
    return REGISTERS.get(match.group(1)) if match else None


def slots(objdump, library):
    """The symbol each slot of the global offset table holds, by the slot's address."""
    listed = subprocess.run([objdump, "-R", "-C", library], capture_output=True, text=True, errors="replace")
    if listed.returncode != 0:
        sys.exit(f"{objdump} failed on {library}: {listed.stderr}")
    found = {}
    for line in listed.stdout.splitlines():
        match = RELOCATION.match(line)
        if match:
            found[int(match.group("address"), 16)] = plain(match.group("symbol"))
    return found


def sites(objdump, library):
    """Yields (function, object, destructor) for each call to __cxa_atexit in the library."""
    table = slots(objdump, library)
    listed = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", library],
                            capture_output=True, text=True, errors="replace")
    if listed.returncode != 0:
        sys.exit(f"{objdump} failed on {library}: {listed.stderr}")
    # One function a block; only those that call __cxa_atexit are followed through.
    for block in listed.stdout.split("\n\n"):
        if "<__cxa_atexit" in block:
            yield from sites_in(block.splitlines(), table)


def sites_in(lines, table):
    function = None
    values = {}
    for line in lines:
        match = FUNCTION.match(line)
        if match:
            function = match.group("name")
            values = {}
            continue
        match = INSTRUCTION.match(line)
        if not match or function is None or function.endswith("@plt"):
            continue
        op, operands = match.group("op"), match.group("operands") or ""
        annotation = ANNOTATION.search(operands)
        code = operands[:annotation.start()].strip() if annotation else operands
        if op in ("call", "jmp") and ATEXIT.search(operands):
            yield plain(function), values.get("rsi", "?"), values.get("rdi", "?")
            continue
        if op == "call":
            for register in CALLER_SAVED:
                values.pop(register, None)
            continue
        parts = [part for part in re.split(r",(?![^(]*\))", code) if part]
        destination = register_of(parts[-1]) if parts else None
        if destination is None or op in READ_ONLY:
            continue
        source = parts[0] if len(parts) == 2 else None
        if op == "lea" and source and "(%rip)" in source and annotation:
            values[destination] = plain(annotation.group("symbol"))
        elif op == "mov" and source and "(%rip)" in source and annotation:
            # A load from the global offset table: the address of what its slot names.
            address = int(annotation.group("address"), 16)
            values[destination] = table.get(address, "*" + plain(annotation.group("symbol")))
        elif op == "mov" and source and register_of(source):
            values[destination] = values.get(register_of(source), "?")
        elif op == "xor" and source and register_of(source) == destination:
            values[destination] = "0"
        else:
            values.pop(destination, None)


def guard_variables(nm, library):
    listed = subprocess.run([nm, "-C", "--defined-only", library], capture_output=True, text=True)
    if listed.returncode != 0:
        sys.exit(f"{nm} failed on {library}")
    return [line for line in listed.stdout.splitlines() if " guard variable for " in line]


def review(found):
    """Answers the unreviewed sites and, per entry of ours, whether it was met."""
    unreviewed = []
    met = set()
    for function, obj, destructor in found:
        if function == LIBC_ATEXIT:
            continue
        for index, (object_pattern, destructor_pattern, _) in enumerate(OURS):
            if re.fullmatch(object_pattern, obj) and re.fullmatch(destructor_pattern, destructor):
                met.add(index)
                break
        else:
            if not any(re.fullmatch(f"{o}\n{d}", f"{obj}\n{destructor}") for o, d, _ in OTHERS):
                unreviewed.append((function, obj, destructor))
    return unreviewed, met


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: check_static_destructors.py OBJDUMP NM LIBRARY")
    objdump, nm, library = sys.argv[1:]
    found = list(sites(objdump, library))
    guards = guard_variables(nm, library)
    if not found or not guards:
        sys.exit(f"the scan found {len(found)} __cxa_atexit sites and {len(guards)} guard variables "
                 f"in {library}: every build has some of each, so the scan no longer reads the "
                 "disassembly or the symbols it expects")
    unreviewed, met = review(found)
    for index, (object_pattern, _, _) in enumerate(OURS):
        if index not in met:
            print(f"no longer in the library, its entry can go: {object_pattern}")
    if unreviewed:
        listed = "\n".join(f"  {obj}, destroyed by {destructor}, registered in {function}"
                           for function, obj, destructor in unreviewed)
        sys.exit("statics destroyed at exit, not reviewed in check_static_destructors.py:\n"
                 f"{listed}\nA library thread may still use one after the exit handler: make it "
                 "never destroyed (a pointer never freed, `static T& x = *new T`, constexpr or "
                 "trivially destructible data), or list it with why no library thread reaches it.")
    print(f"{library}: {len(found)} statics registered for destruction, none of them ours "
          f"unreviewed; {len(guards)} guard variables")


if __name__ == "__main__":
    main()
