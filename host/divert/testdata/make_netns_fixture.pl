#!/usr/bin/perl
# Writes the City-format database of the network-namespace tests and the packet benchmark:
# the documentation ranges their veth pair uses, one city each.
#   make_netns_fixture.pl OUTPUT.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: $0 OUTPUT.mmdb\n";

my %types = (
    city         => 'map',
    country      => 'map',
    subdivisions => [ 'array', 'map' ],
    names        => 'map',
    en           => 'utf8_string',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 28,
    database_type            => 'GeoLite2-City',
    languages                => ['en'],
    description              => { en => 'Keelhaven namespace test fixture' },
    alias_ipv6_to_ipv4       => 1,
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } },
);

my %london = (
    city         => { names => { en => 'London' } },
    subdivisions => [ { names => { en => 'England' } } ],
    country      => { names => { en => 'United Kingdom' } },
);
my %frankfurt = (
    city         => { names => { en => 'Frankfurt am Main' } },
    subdivisions => [ { names => { en => 'Hesse' } } ],
    country      => { names => { en => 'Germany' } },
);
$tree->insert_network('198.51.100.0/24', \%london);
$tree->insert_network('2001:db8:1::/48', \%london);
$tree->insert_network('203.0.113.0/24',  \%frankfurt);
$tree->insert_network('2001:db8:2::/48', \%frankfurt);

open my $fh, '>:raw', "$out.part" or die "$out.part: $!\n";
$tree->write_tree($fh);
close $fh or die "$out.part: $!\n";
rename "$out.part", $out or die "$out: $!\n";
