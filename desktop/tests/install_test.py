#!/usr/bin/env python3
"""The desktop program as `make install` lays it out: installs the desktop
component of the build tree given as the argument under a throw-away
DESTDIR and checks the program, the server beside it, the icons (PNGs of
their sizes) and the launcher, which desktop-file-validate must accept."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else 'build/test'
PREFIX = '/opt/zorvane'


def png_size(path):
    with open(path, 'rb') as f:
        head = f.read(24)
    assert head[:8] == b'\x89PNG\r\n\x1a\n', path + ' is not a PNG'
    return struct.unpack('>II', head[16:24])


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.dest = tempfile.mkdtemp(prefix='zorv-desktop-install.')

    def tearDown(self):
        shutil.rmtree(self.dest, ignore_errors=True)

    def test_program_icons_and_launcher_under_the_prefix(self):
        subprocess.run(['cmake', '--install', BUILD, '--component', 'desktop', '--prefix', PREFIX],
                       env=dict(os.environ, DESTDIR=self.dest), check=True, stdout=subprocess.DEVNULL)
        root = self.dest + PREFIX
        for program in ('zorvane-desktop', 'zorvane-server'):
            path = os.path.join(root, 'bin', program)
            self.assertTrue(os.access(path, os.X_OK), path)
        icons = os.path.join(root, 'share', 'icons', 'hicolor')
        for size in (32, 128, 256):
            path = os.path.join(icons, '%dx%d' % (size, size), 'apps', 'com.zorvane.desktop.png')
            self.assertEqual(png_size(path), (size, size))
        self.assertTrue(os.path.isfile(os.path.join(icons, 'scalable', 'apps', 'com.zorvane.desktop.svg')))

        entry = os.path.join(root, 'share', 'applications', 'com.zorvane.desktop.desktop')
        check = subprocess.run(['desktop-file-validate', entry], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
        self.assertEqual((check.returncode, check.stdout), (0, ''))
        with open(entry) as f:
            lines = f.read().splitlines()
        # It starts the installed program (the prefix, not the staging folder) and names the installed icon.
        self.assertIn('Exec=%s/bin/zorvane-desktop' % PREFIX, lines)
        self.assertIn('Icon=com.zorvane.desktop', lines)


if __name__ == '__main__':
    unittest.main(verbosity=2)
