// The DMA memory of one NVMe PCI function, set aside once and kept for the
// whole boot in gDmaBufferSetList, keyed by PCI location. The controller
// record borrows its pages; the SMM side reaches them through the record's
// addresses, so the layout is fixed.
#pragma once

#include "efi/types.h"
#include "nvmebus/list.h"

struct NVME_QUEUE_STATE;

struct NVME_DMA_BUFFER_SET {
  LIST_ENTRY Link;
  // PCI location as EFI_PCI_IO_PROTOCOL.GetLocation reports it.
  UINTN Segment;
  UINTN Bus;
  UINTN Device;
  UINTN Function;
  // One page each.
  VOID *AdminSqPage;
  VOID *AdminCqPage;
  VOID *IoSqPage;
  VOID *IoCqPage;
  VOID *PrpListPage;
  NVME_QUEUE_STATE *QueueState;
  // NVME_METADATA_BUFFER_PAGES contiguous pages.
  VOID *MetadataPages;
};
static_assert(sizeof(NVME_DMA_BUFFER_SET) == 104);
static_assert(offsetof(NVME_DMA_BUFFER_SET, Link) == 0);
static_assert(offsetof(NVME_DMA_BUFFER_SET, Segment) == 16);
static_assert(offsetof(NVME_DMA_BUFFER_SET, Bus) == 24);
static_assert(offsetof(NVME_DMA_BUFFER_SET, Device) == 32);
static_assert(offsetof(NVME_DMA_BUFFER_SET, Function) == 40);
static_assert(offsetof(NVME_DMA_BUFFER_SET, AdminSqPage) == 48);
static_assert(offsetof(NVME_DMA_BUFFER_SET, AdminCqPage) == 56);
static_assert(offsetof(NVME_DMA_BUFFER_SET, IoSqPage) == 64);
static_assert(offsetof(NVME_DMA_BUFFER_SET, IoCqPage) == 72);
static_assert(offsetof(NVME_DMA_BUFFER_SET, PrpListPage) == 80);
static_assert(offsetof(NVME_DMA_BUFFER_SET, QueueState) == 88);
static_assert(offsetof(NVME_DMA_BUFFER_SET, MetadataPages) == 96);

// The metadata buffer: 512 pages, 2 MiB.
inline constexpr UINTN NVME_METADATA_BUFFER_PAGES = 512;
inline constexpr UINTN NVME_METADATA_BUFFER_SIZE = 0x200000;
static_assert(NVME_METADATA_BUFFER_PAGES * 4096 == NVME_METADATA_BUFFER_SIZE);
