#pragma once
// The host programs of the bootstrap as fakes, one script under every name. Each call appends
// "NAME ARGS" to /run/sandbox/calls/order and "NAME LANG=... tty=yes|no" (LANG "unset" when
// unset, tty whether standard input is a terminal) to /run/sandbox/calls/env, then exits with
// the status on line N of /run/sandbox/NAME.rc for its Nth call (0 when none), saying
// "E: NAME failed" on standard error when that is not 0. A call whose first argument is the
// text in /run/sandbox/NAME.hold waits until /run/sandbox/release exists. Standard input is never
// read: a call that inherits the process's own could wait on it forever.

#include <string>

namespace bootstrap_test {

inline const char* const FAKE_PROGRAMS[] = {"locale-gen", "update-locale", "dpkg-reconfigure", "apt-get",
                                            "after-bootstrap"};

inline const std::string FAKE_SCRIPT = R"SH(#!/bin/bash
S=/run/sandbox
name=$(basename "$0")
mkdir -p $S/calls
n=$(( $(cat $S/calls/$name.n 2>/dev/null || echo 0) + 1 )); echo $n > $S/calls/$name.n
if [ -t 0 ]; then tty=yes; else tty=no; fi
echo "$name $*" >> $S/calls/order
echo "$name LANG=${LANG-unset} tty=$tty" >> $S/calls/env
if [ -e $S/$name.hold ] && [ "$1" = "$(cat $S/$name.hold)" ]; then
  while [ ! -e $S/release ]; do sleep 0.05; done
fi
rc=$(sed -n "${n}p" $S/$name.rc 2>/dev/null); rc=${rc:-0}
[ "$rc" = 0 ] || { echo "E: $name failed" >&2; exit $rc; }
echo "$name done"
)SH";

} // namespace bootstrap_test
