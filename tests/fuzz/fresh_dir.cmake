# cmake -D DIR=<folder> -P fresh_dir.cmake: an empty <folder>, so that each short fuzz run starts
# from the starting inputs alone.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
