#!/usr/bin/env bash
# Regenerates the page's pictures and music and the packaging icons, the same bytes on every run:
#
#   frontend/public/images/play-veskor-hero.png        1672 x 941 RGB landscape
#   frontend/public/images/veskor-app-icon-source.png  1024 x 1024 RGBA emblem (tools/media/icon.svg)
#   frontend/public/hero-card-placeholder.svg          1200 x 600
#   frontend/public/audio/quenrik/*.mp3                three ambient tracks (names in src/playlist.js)
#   icons/*                                            packaging icons and the 32 x 32 window icon
#
# The outputs are committed, so a build never needs these tools. Needs: python3, rsvg-convert
# (librsvg2-bin), ImageMagick, sox with MP3 support (libsox-fmt-mp3) and lame.
#
#   tools/make-media.sh [images|audio|all]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MEDIA=$ROOT/tools/media
PUBLIC=$ROOT/frontend/public
ICONS=$ROOT/icons
# Another program may stand in for `convert` earlier on PATH: use ImageMagick's own.
IM=/usr/bin/convert
WHAT=${1:-all}

for tool in python3 rsvg-convert "$IM" sox lame; do
  command -v "$tool" >/dev/null || { echo "make-media: $tool is missing" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# PNG without time stamps or other text chunks, so reruns give identical files.
png_clean=(-strip -define png:exclude-chunks=date,time,tIME,tEXt,zTXt,iTXt)

make_images() {
  mkdir -p "$PUBLIC/images" "$ICONS"

  python3 "$MEDIA/hero.py" >"$WORK/hero.svg"
  rsvg-convert -w 1672 -h 941 "$WORK/hero.svg" -o "$WORK/hero.png"
  "$IM" "$WORK/hero.png" -alpha off -depth 8 -type TrueColor "${png_clean[@]}" \
    "PNG24:$PUBLIC/images/play-veskor-hero.png"

  rsvg-convert -w 1024 -h 1024 "$MEDIA/icon.svg" -o "$WORK/icon.png"
  "$IM" "$WORK/icon.png" -depth 8 "${png_clean[@]}" "PNG32:$PUBLIC/images/veskor-app-icon-source.png"

  local src=$PUBLIC/images/veskor-app-icon-source.png size name
  for size in 32 64 128 256 512; do
    case $size in
      256) name=128x128@2x.png ;;
      512) name=icon.png ;;
      *) name=${size}x${size}.png ;;
    esac
    "$IM" "$src" -filter Lanczos -resize "${size}x${size}" -depth 8 "${png_clean[@]}" \
      "PNG32:$ICONS/$name"
  done
  "$IM" "$src" -define icon:auto-resize=256,128,64,48,32,16 "$ICONS/icon.ico"
  python3 "$MEDIA/icns.py" "$ICONS/icon.icns" \
    "ic07=$ICONS/128x128.png" "ic08=$ICONS/128x128@2x.png" "ic09=$ICONS/icon.png"
  # The window's icons compiled into the executable, one per packaged size up to 256: raw RGBA,
  # rows from the top.
  for size in 32 64 128 256; do
    case $size in
      256) name=128x128@2x.png ;;
      *) name=${size}x${size}.png ;;
    esac
    "$IM" "$ICONS/$name" -depth 8 "RGBA:$ICONS/${size}x${size}.rgba"
  done

  cat >"$PUBLIC/hero-card-placeholder.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="600" viewBox="0 0 1200 600">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#071014"/>
      <stop offset="0.62" stop-color="#3a2630"/>
      <stop offset="1" stop-color="#b8692e"/>
    </linearGradient>
  </defs>
  <rect width="1200" height="600" fill="url(#sky)"/>
  <circle cx="780" cy="300" r="56" fill="#ffe2a6" opacity="0.9"/>
  <path d="M0 430 L180 330 L330 410 L520 290 L700 400 L880 320 L1050 400 L1200 350 V600 H0Z" fill="#241a24"/>
  <path d="M0 500 L240 450 L480 500 L760 440 L1000 500 L1200 470 V600 H0Z" fill="#0a0a0f"/>
  <rect x="1" y="1" width="1198" height="598" rx="18" fill="none" stroke="#ffd36e" stroke-opacity="0.28" stroke-width="2"/>
</svg>
SVG
}

# ---- music ----------------------------------------------------------------------------------

SR=44100
# Intermediate files in 32-bit float so mixing many quiet parts loses nothing.
F32=(-e floating-point -b 32)
SOX=(sox -R -V1)

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# A MIDI note number as sox's semitone offset from A440 ("%-9" is middle C).
semi() { echo "%$(($1 - 69))"; }

# make_track FILE TITLE NUMBER CHORD_SECONDS STEPS_PER_CHORD VOICE PATTERN CHORD...
#   Each CHORD is "bass t1 t2 t3 t4" as MIDI notes. PATTERN lists the arpeggio's steps over one
#   chord: 0-3 pick a chord tone an octave up, 4-7 the same two octaves up, "." is a rest.
#   VOICE is the arpeggio's sound: harp (plucked) or bell (two sine partials).
make_track() {
  local file=$1 title=$2 number=$3 len=$4 steps=$5 voice=$6 pattern=$7
  shift 7
  local chords=("$@") dir=$WORK/$file
  mkdir -p "$dir"
  local count=${#chords[@]}
  local step total tail=7 bass t1 t2 t3 t4
  step=$(calc "$len / $steps")
  total=$(calc "$len * $count + $tail")

  # Pads: each chord swells in and out, overlapping its neighbours by 3 seconds.
  local i start pads=()
  for ((i = 0; i < count; i++)); do
    read -r bass t1 t2 t3 t4 <<<"${chords[i]}"
    start=$(calc "$len * $i")
    local plen
    plen=$(calc "$len + 3")
    "${SOX[@]}" -r $SR -c 9 -n "${F32[@]}" "$dir/pad$i.wav" synth "$plen" \
      sine "$(semi $((bass - 12)))" sine "$(semi "$bass")" \
      triangle "$(semi "$t1")" triangle "$(semi "$t2")" triangle "$(semi "$t3")" triangle "$(semi "$t4")" \
      sine "$(semi "$t1")".08 sine "$(semi "$t3")".08 sine "$(semi $((t4 + 12)))" \
      remix 1v0.07,2v0.22,3v0.14,4v0.13,5v0.13,6v0.12,7v0.08,8v0.08,9v0.04 \
      lowpass 1600 fade h 2.8 "$plen" 3.2 pad "$start"
    pads+=("$dir/pad$i.wav")
  done
  "${SOX[@]}" -m "${pads[@]}" "${F32[@]}" "$dir/pads.wav" gain -n -6

  # Arpeggio: one note file per pitch, strung together step by step.
  local notes=() tokens k tok pitch
  read -r -a tokens <<<"$pattern"
  "${SOX[@]}" -r $SR -c 1 -n "${F32[@]}" "$dir/rest.wav" trim 0 "$step"
  for ((i = 0; i < count; i++)); do
    read -r bass t1 t2 t3 t4 <<<"${chords[i]}"
    local tones=("$t1" "$t2" "$t3" "$t4")
    for ((k = 0; k < steps; k++)); do
      tok=${tokens[k % ${#tokens[@]}]}
      # The first chord and the last are pads alone: the arpeggio comes in and leaves.
      if [[ $tok == . || $i -eq 0 || $i -eq $((count - 1)) ]]; then
        notes+=("$dir/rest.wav")
        continue
      fi
      if ((tok < 4)); then pitch=$((tones[tok] + 12)); else pitch=$((tones[tok - 4] + 24)); fi
      if [[ ! -f $dir/n$pitch.wav ]]; then
        case $voice in
          harp)
            "${SOX[@]}" -r $SR -c 1 -n "${F32[@]}" "$dir/n$pitch.wav" synth "$step" \
              pluck "$(semi "$pitch")" lowpass 2600 fade l 0.004 "$step" "$(calc "$step * 0.7")"
            ;;
          bell)
            "${SOX[@]}" -r $SR -c 2 -n "${F32[@]}" "$dir/n$pitch.wav" synth "$step" \
              sine "$(semi "$pitch")" sine "$(semi $((pitch + 19)))" remix 1v0.8,2v0.12 \
              fade l 0.006 "$step" "$(calc "$step * 0.95")"
            ;;
        esac
      fi
      notes+=("$dir/n$pitch.wav")
    done
  done
  "${SOX[@]}" "${notes[@]}" "${F32[@]}" "$dir/arp.wav" pad 0 "$tail" gain -n -8
  # Slightly left, with a quiet echo on the right.
  "${SOX[@]}" "$dir/arp.wav" -c 2 "${F32[@]}" "$dir/arp2.wav" remix 1v0.9 1v0.55 \
    echos 0.8 0.7 "$(calc "$step * 1500")" 0.25

  # Wind: slow-moving filtered noise far behind everything.
  "${SOX[@]}" -r $SR -c 2 -n "${F32[@]}" "$dir/wind.wav" synth "$total" brownnoise brownnoise \
    highpass 70 lowpass 420 tremolo 0.1 70 gain -n -30

  "${SOX[@]}" "$dir/pads.wav" -c 2 "${F32[@]}" "$dir/pads2.wav" remix 1 1 delay 0 0.013
  local arp_level=0.8
  [[ $voice == bell ]] && arp_level=1.1
  "${SOX[@]}" -m -v 1 "$dir/pads2.wav" -v "$arp_level" "$dir/arp2.wav" -v 1 "$dir/wind.wav" \
    "${F32[@]}" "$dir/mix.wav" \
    highpass 45 reverb 72 45 100 100 24 -2 gain -n -3 trim 0 "$total" fade q 2.5 "$total" 6.5
  "${SOX[@]}" "$dir/mix.wav" -b 16 "$dir/final.wav"

  mkdir -p "$PUBLIC/audio/quenrik"
  lame --quiet --cbr -b 128 -q 2 --noreplaygain \
    --tt "$title" --ta "Veskor" --tl "Quenrik of Veskor" --tn "$number/3" --tg "Ambient" \
    --id3v2-only "$dir/final.wav" "$PUBLIC/audio/quenrik/$file.mp3"
}

make_audio() {
  rm -f "$PUBLIC"/audio/quenrik/*.mp3

  # D major, slow and warm: the hearth at night.
  make_track hearthfire-vigil "Hearthfire Vigil" 1 6 16 harp "0 1 2 3 4 3 2 1 0 2 1 3 2 5 3 ." \
    "38 57 62 66 73" "35 54 59 62 69" "31 55 59 62 66" "33 57 62 64 69" \
    "42 57 62 66 73" "40 55 59 62 67" "31 55 57 62 66" "33 57 61 64 69" \
    "35 54 59 62 69" "31 55 59 62 66" "33 57 61 64 67" "38 57 62 66 69"

  # A minor, walking pace: a road lit by lanterns.
  make_track lantern-road "Lantern Road" 2 5 16 bell "0 . 2 1 3 . 2 . 1 . 3 2 4 . 2 ." \
    "33 57 60 64 71" "29 53 57 60 64" "36 55 60 64 67" "31 55 59 62 64" \
    "38 53 57 60 62" "40 55 59 62 64" "29 53 57 60 65" "40 52 57 59 64" \
    "33 57 60 64 71" "29 53 57 60 64" "36 55 60 64 67" "31 55 59 62 67" \
    "29 53 57 60 64" "40 52 56 59 64" "33 52 57 60 64"

  # E major with a raised fourth, sparse: stars over the ridge.
  make_track starlit-ridge "Starlit Ridge" 3 7 12 bell "4 . 2 . 1 . 6 . 3 . 1 ." \
    "40 56 59 63 66" "42 54 58 61 64" "37 56 59 61 64" "35 54 59 63 66" \
    "33 56 61 64 68" "40 56 59 63 66" "42 54 58 61 64" "44 56 59 63 64" \
    "33 57 61 64 68" "40 56 59 63 71"
}

case $WHAT in
  images) make_images ;;
  audio) make_audio ;;
  all) make_images && make_audio ;;
  *) echo "usage: $0 [images|audio|all]" >&2; exit 2 ;;
esac
