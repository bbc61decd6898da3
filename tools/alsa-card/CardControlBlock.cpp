/*
 * Maps the shared control block from a file in the card's folder. map opens the file (creating and
 * truncating it, or only opening it) and sizes or checks it. It then maps exactly one block
 * read-write and shared, and either stamps a new block or validates an existing one. The
 * descriptor is closed right after mmap, since the mapping stays valid without it.
 */
#include "CardControlBlock.h"

#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvale::card
{

CardControlMapping::~CardControlMapping()
{
    close();
}

bool CardControlMapping::create (const std::string& folder)
{
    return map (folder, true);
}

bool CardControlMapping::open (const std::string& folder)
{
    return map (folder, false);
}

bool CardControlMapping::map (const std::string& folder, bool creating)
{
    close();
    const auto path = folder + "/" + CardControlBlock::fileName;
    const int fd = ::open (path.c_str(),
                           creating ? (O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC) : (O_RDWR | O_CLOEXEC), 0600);
    if (fd < 0)
        return false;

    struct stat st
    {
    };
    // ftruncate fills a new file with zeros. An existing file shorter than one block is refused,
    // because reading past its end through the mapping would fault.
    const bool sized = creating ? ::ftruncate (fd, sizeof (CardControlBlock)) == 0
                                : ::fstat (fd, &st) == 0 && st.st_size >= (off_t) sizeof (CardControlBlock);
    void* address =
        sized ? ::mmap (nullptr, sizeof (CardControlBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
              : MAP_FAILED;
    ::close (fd);
    if (address == MAP_FAILED)
        return false;

    block = static_cast<CardControlBlock*> (address);
    if (creating)
    {
        // A zeroed file is a valid block of zeroed atomics; the stamp goes last.
        new (address) CardControlBlock {};
        block->size = sizeof (CardControlBlock);
        block->magic = CardControlBlock::expectedMagic;
    }
    else if (block->magic != CardControlBlock::expectedMagic || block->size != sizeof (CardControlBlock))
    {
        // A wrong magic or size unmaps the file, leaving get() null.
        close();
        return false;
    }
    return true;
}

void CardControlMapping::close()
{
    if (block != nullptr)
        ::munmap (block, sizeof (CardControlBlock));
    block = nullptr;
}

} // namespace corvale::card
