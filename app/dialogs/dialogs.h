// The settings dialogs: what the main window's Setting flow calls. GUI thread only.
//
//   RunLoginDialog      (login_dialog.h)       the administrator password, and its change
//   RunSettingDialog    (setting_dialog.h)     every setting of the record, Load/Save Setting,
//                                              and the child dialogs below through its buttons
//   RunSnSettingDialog  (sn_setting_dialog.h)  the serial-number rule
//   RunBinDialog        (bin_dialog.h)         the bin table
//   RunPartitionDialog  (partition_dialog.h)   the partition layout, from the settings dialog
//   CImageDialog        (image_dialog.h)       the Create Image button's drive, LUN and range
//   CLogDialog          (log_dialog.h)         a port's log; its detail links open CH2DataDialog
//
// Each edits the editing copy of the settings record in place and only at its OK. Their rules
// live in Qt-free models (setting_model.h, login_model.h, sn_setting_model.h, bin_model.h,
// partition_model.h, image_model.h, log_model.h) in
// kestrum_dialog_models, which builds and is tested without a display; kestrum_dialogs holds
// the widgets. The desktop's boxes and choosers come through DialogServices
// (dialog_services.h), so tests script them.
#pragma once

#include "app/dialogs/bin_dialog.h"
#include "app/dialogs/image_dialog.h"
#include "app/dialogs/log_dialog.h"
#include "app/dialogs/partition_dialog.h"
#include "app/dialogs/login_dialog.h"
#include "app/dialogs/setting_dialog.h"
#include "app/dialogs/sn_setting_dialog.h"
