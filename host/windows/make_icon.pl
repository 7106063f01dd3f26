#!/usr/bin/perl
# Writes the program icon (16, 32 and 48 pixels, 32-bit with alpha): a round sea-blue badge
# with a pale hull and keel. Drawn here so that no outside artwork is carried.
#   perl make_icon.pl OUT.ico
use strict;
use warnings;

my $out = shift or die "usage: make_icon.pl OUT.ico\n";
my @sizes = (16, 32, 48);

# Colour of one pixel centre (x, y in 0..1, y downwards) as [b, g, r, a].
sub pixel {
  my ($x, $y) = @_;
  my ($dx, $dy) = ($x - 0.5, $y - 0.5);
  my $r = sqrt($dx * $dx + $dy * $dy);
  return [0, 0, 0, 0] if $r > 0.48;
  return [0x3a, 0x2a, 0x12, 255] if $r > 0.43;                        # dark rim
  # Hull: a bowl between 0.52 and 0.66 high, narrowing towards the bottom.
  my $half = 0.30 - ($y - 0.52) * 0.9;
  return [0xe8, 0xf4, 0xf6, 255] if $y >= 0.52 && $y <= 0.66 && abs($dx) <= $half;
  # Keel: a short fin under the hull.
  return [0xe8, 0xf4, 0xf6, 255] if $y > 0.66 && $y <= 0.78 && abs($dx) <= 0.04;
  # Mast and sail above the hull.
  return [0xe8, 0xf4, 0xf6, 255] if $y >= 0.20 && $y < 0.52 && $dx >= -0.02 && $dx <= 0.01;
  return [0xd0, 0xe4, 0xea, 255] if $y >= 0.24 && $y < 0.48 && $dx > 0.01 && $dx < (0.48 - $y) * 0.9;
  return [0x9a, 0x7a, 0x1f, 255];                                      # sea blue
}

my @images;
for my $n (@sizes) {
  my $xor = '';
  my @mask;
  for (my $row = $n - 1; $row >= 0; --$row) {                          # bottom-up
    my $bits = '';
    for my $col (0 .. $n - 1) {
      my $p = pixel(($col + 0.5) / $n, ($row + 0.5) / $n);
      $xor .= pack('C4', @$p);
      $bits .= $p->[3] ? '0' : '1';
    }
    $bits .= '0' x ((32 - $n % 32) % 32);
    push @mask, pack('B*', $bits);
  }
  my $header = pack('V l< l< v v V V l< l< V V', 40, $n, 2 * $n, 1, 32, 0,
                    length($xor) + length(join '', @mask), 0, 0, 0, 0);
  push @images, $header . $xor . join('', @mask);
}

my $data = pack('v v v', 0, 1, scalar @sizes);
my $offset = 6 + 16 * @sizes;
for my $i (0 .. $#sizes) {
  my $n = $sizes[$i];
  $data .= pack('C C C C v v V V', $n, $n, 0, 0, 1, 32, length $images[$i], $offset);
  $offset += length $images[$i];
}
$data .= join '', @images;

open my $fh, '>:raw', "$out.part" or die "make_icon.pl: $out.part: $!\n";
print $fh $data;
close $fh or die "make_icon.pl: $out.part: $!\n";
rename "$out.part", $out or die "make_icon.pl: $out: $!\n";
