#!/usr/bin/env bash
# Installs what is missing, builds, and brings the system up: kalix16d serves a machine
# with one simulated Kalix16 in the background, and a first session with the kalix16
# tool and Kalix16Cmd shows it working. Then the control panel: a screenshot of it is
# written (its path printed) and, when an X display answers, Kalix16Pan stays open on it.
# The daemon and the panel keep running afterwards (`build/bin/kalix16 down` stops the
# daemon; the panel's "Exit" ends it). The state folder is $KALIX16_STATE, else
# $XDG_STATE_HOME/kalix16, else ~/.local/state/kalix16.
#
#   ./run.sh                      the daemon and the first session
#   ./run.sh --embedded [ARGS]    kalix16-machine in the foreground instead (its kernel log
#                                 and streaming figures; ARGS as `kalix16-machine --help`)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null

if [ "${1:-}" = "--embedded" ]; then
  shift
  cmake --build build -j "$(nproc)" --target kalix16-machine
  exec build/bin/kalix16-machine "$@"
fi

cmake --build build -j "$(nproc)" --target kalix16d kalix16 Kalix16Cmd Kalix16Pan
bin=$(pwd)/build/bin
work=$(mktemp -d)
cd "$work"

show() { # prints a command as typed at a prompt, then runs it
  printf '\n$ %s\n' "$*"
  "$@"
}

show "$bin/kalix16" up
show "$bin/Kalix16Cmd" VOL 1 64
show "$bin/kalix16" sim input 0 tone 440 -6
sleep 0.5 # the volume frame and the tone's levels arrive with the next packets
show "$bin/kalix16" status
show "$bin/Kalix16Cmd" SAVE XML s.xml
show xmllint --noout s.xml
echo "(xmllint accepts s.xml)"
show "$bin/Kalix16Cmd" LOAD XML s.xml >/dev/null
echo "(LOAD XML applied s.xml)"
show "$bin/Kalix16Cmd" SAVE REG first
show "$bin/Kalix16Cmd" LOAD REG first
show "$bin/kalix16" unplug
show "$bin/kalix16" plug
show "$bin/kalix16" status

# The ASIO driver through the tool's own host: record the tone, play it back while the
# device's outputs are captured, and the round trip through the loopback.
show "$bin/kalix16" asio info
show "$bin/kalix16" asio record tone.wav --inputs 1,2 --seconds 1
show "$bin/kalix16" sim capture outputs.wav
show "$bin/kalix16" asio play tone.wav --outputs 1,2
show "$bin/kalix16" sim capture stop
show "$bin/kalix16" asio roundtrip --json

# The wave devices as applications reach them: the filters, and the tone played to the first pair.
show "$bin/kalix16" wave list
show "$bin/kalix16" wave play QEL_Wave1 tone.wav

# The recorded tone keeps playing through ASIO in the background, so the panel's output
# meters move too (`kill` the printed pid to stop it).
nohup "$bin/kalix16" asio play tone.wav --outputs 1,2 --loop >"$work/asio-play.log" 2>&1 &
printf '\n(kalix16 asio play tone.wav --loop runs in the background, pid %s)\n' "$!"
sleep 0.5

# The tone on input 0 keeps playing, so the panel's first input meter moves.
show "$bin/kalix16" sim input 0 tone 440 -6
show env KALIX16_GUI=headless "$bin/Kalix16Pan" --screenshot "$work/kalix16pan.png" ||
  echo "(a panel already runs: it was brought to the front)"
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  nohup "$bin/Kalix16Pan" >"$work/kalix16pan.log" 2>&1 &
  panel=$!
  sleep 1
  "$bin/Kalix16Pan" || true # a second start brings the first, which starts in the tray, to the front
  printf '\nKalix16Pan runs on display %s (pid %s, log %s)\n' "$DISPLAY" "$panel" "$work/kalix16pan.log"
else
  printf '\nNo X display answers: the panel as it started is in %s\n' "$work/kalix16pan.png"
fi

printf '\nkalix16d keeps running; %s down stops it. Files of this session: %s\n' "$bin/kalix16" "$work"
