// Door users, door records: what the built-in door controller reads.
#include "store/database_helper_impl.h"

using tav::store::ColumnOf;
using tav::store::Connection;
using tav::store::Query;

namespace {
// The action text that GetDoorOpenStatus requires in door_record rows; records with any other
// action are never looked at when deciding whether the door is open.
const char kDoorAction[] = "开关门记录";
// The desc text that, on the newest matching record, makes GetDoorOpenStatus report the door open;
// any other desc, including an empty one, reads as closed.
const char kDoorOpened[] = "开启";
}  // namespace

// Returns door_user_view rows (door_user joined with user) for this data_id whose user has a
// non-empty card number, whose card_control is 1 and whose status is one of statuses. A row whose
// stored time does not read is dropped by ReadAll instead of failing the whole list.
std::vector<boost::shared_ptr<door_user_view>> DatabaseHelper::GetDoorUser(
    unsigned int data_id, const std::vector<std::string>& statuses) {
    std::vector<boost::shared_ptr<door_user_view>> rows;
    // No status wanted: no row can match (and "IN ()" is no SQL).
    if (statuses.empty()) return rows;
    const std::string prefix = "GetDoorUser:" + std::to_string(data_id) + " boost::exception:";
    Guarded(
        [&] {
            Run(TxnKind::Read, [&](Connection& c) {
                auto result = c.query<door_user_view>(ColumnOf(&door_user::data_id) == data_id &&
                                                      ColumnOf(&jg_user::card_no) != std::string() &&
                                                      ColumnOf(&door_user::card_control) == 1 &&
                                                      ColumnOf(&door_user::status).in(statuses));
                // rows is assigned only once ReadAll returns, so an error thrown by the query
                // itself leaves it empty.
                rows = ReadAll<door_user_view>(result, "GetDoorUser");
            });
        },
        prefix, prefix);
    return rows;
}

bool DatabaseHelper::GetDoorOpenStatus(unsigned int data_id) {
    bool open = false;
    const std::string prefix =
        "odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) + " GetDoorOpenStatus:";
    const bool ok = Guarded(
        [&] {
            Run(TxnKind::Read, [&](Connection& c) {
                Query q(ColumnOf(&door_record::action) == std::string(kDoorAction) &&
                        ColumnOf(&door_record::data_id) == data_id);
                // Highest id first and one row only: the most recently inserted matching record
                // alone decides the answer.
                q.OrderBy(ColumnOf(&door_record::id), true).Limit(0, 1);
                auto result = c.query<door_record>(q);
                door_record row;
                // No matching record at all also counts as closed.
                open = result.next(row) && row.desc == kDoorOpened;
            });
        },
        prefix, prefix);
    // A failure reported by Guarded after open was already set, for example while ending the
    // transaction, still yields false.
    return ok && open;
}

boost::shared_ptr<jg_user> DatabaseHelper::GetUserByAccessId(const std::string& card_no) {
    boost::shared_ptr<jg_user> found;
    const std::string prefix = "GetUserByAccessId:" + card_no + " boost::exception:";
    Guarded(
        [&] {
            Run(TxnKind::Read, [&](Connection& c) {
                auto result = c.query<jg_user>(ColumnOf(&jg_user::card_no) == card_no);
                auto row = boost::shared_ptr<jg_user>(new jg_user());
                // When several users share a card number, the first row the query yields is taken;
                // no order is requested.
                if (result.next(*row)) found = row;
            });
        },
        prefix, prefix);
    return found;
}
