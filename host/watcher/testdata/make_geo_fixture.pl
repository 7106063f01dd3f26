#!/usr/bin/perl
# Writes the small City-format database that the geolocation, watcher and router
# tests read. Each network stands for one shape of record the real database has.
#   make_geo_fixture.pl OUTPUT.mmdb
use strict;
use warnings;
use utf8;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: $0 OUTPUT.mmdb\n";

my %types = (
    city         => 'map',
    country      => 'map',
    subdivisions => [ 'array', 'map' ],
    names        => 'map',
    en           => 'utf8_string',
    de           => 'utf8_string',
    geoname_id   => 'uint32',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 28,
    database_type            => 'GeoLite2-City',
    languages                => [ 'en', 'de' ],
    description              => { en => 'Keelhaven test fixture' },
    alias_ipv6_to_ipv4       => 1,
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } },
);

sub place {
    my (%p) = @_;
    my %r;
    $r{city}    = { names => $p{city} }    if $p{city};
    $r{country} = { names => $p{country} } if $p{country};
    $r{subdivisions} = [ map { { names => $_ } } @{ $p{subdivisions} } ]
        if $p{subdivisions};
    return \%r;
}

# City, two subdivisions (the first one counts) and country.
$tree->insert_network('81.2.69.160/27', place(
    city         => { en => 'Frankfurt am Main', de => 'Frankfurt' },
    subdivisions => [ { en => 'Hesse', de => 'Hessen' }, { en => 'Darmstadt Region' } ],
    country      => { en => 'Germany', de => 'Deutschland' }));
$tree->insert_network('67.43.156.0/24', place(
    city         => { en => 'Des Moines' },
    subdivisions => [ { en => 'Iowa' } ],
    country      => { en => 'United States' }));
$tree->insert_network('216.160.83.56/29', place(
    city         => { en => 'Chicago' },
    subdivisions => [ { en => 'Illinois' } ],
    country      => { en => 'United States' }));
# Country only.
$tree->insert_network('89.160.20.112/28', place(country => { en => 'Sweden' }));
# City and subdivision named only in German: both fall back to the English country name.
$tree->insert_network('2.125.160.216/29', place(
    city         => { de => 'Zürich' },
    subdivisions => [ { de => 'Zürich' } ],
    country      => { en => 'Switzerland' }));
# A record with no place at all.
$tree->insert_network('175.16.199.0/24', {});
# IPv6 with a non-ASCII English city name.
$tree->insert_network('2a02:d9c0::/29', place(
    city         => { en => 'Zürich' },
    subdivisions => [ { en => 'Zurich' } ],
    country      => { en => 'Switzerland' }));
$tree->insert_network('2001:480::/32', place(
    city         => { en => 'London' },
    subdivisions => [ { en => 'England' } ],
    country      => { en => 'United Kingdom' }));

open my $fh, '>:raw', "$out.part" or die "$out.part: $!\n";
$tree->write_tree($fh);
close $fh or die "$out.part: $!\n";
rename "$out.part", $out or die "$out: $!\n";
